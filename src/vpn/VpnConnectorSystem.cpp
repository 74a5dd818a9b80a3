// The VpnConnector's watch on the machine while a tunnel is wanted: a changed way to the network, or
// a resume from sleep, brings the tunnel back at once with a fresh openvpn start instead of leaving
// it to openvpn's ping timeout. A fresh start, not openvpn's own restart: openvpn keeps the route to
// the server that it made through the old way (with a redirected default gateway the packets to the
// server would otherwise go into the dead tunnel), and a new process finds the new way.
#include "vpn/VpnConnector.h"

#include "log/Logger.h"
#include "platform/NetworkWatch.h"
#include "platform/SleepWatch.h"

#include <QTimer>

#include <algorithm>

namespace {
const char* const kNoNetworkWatch = "VpnConnector: not following network changes: ";
const char* const kSystemRestart = "VpnConnector: %1, restarting OVPN in %2 ms";
const char* const kNetworkChanged = "the way to the network changed";
const char* const kResumed = "the system resumed";
} // namespace

void VpnConnector::updateSystemWatch()
{
    if (!m_disconnectRequested) {
        if (!m_networkWatch->isWatching()) {
            m_networkFilter.clear();
            platform::Error error;
            if (!m_networkWatch->start(error))
                logDebug(QLatin1String(kNoNetworkWatch) + error.text);
        }
        m_sleepWatch->start();
        return;
    }
    m_networkWatch->stop();
    m_sleepWatch->stop();
    m_networkChanges.clear();
    m_networkTimer->stop();
}

void VpnConnector::on_networkEvent(const platform::NetworkEvent& event)
{
    if (!m_networkFilter.note(event) || m_disconnectRequested)
        return;
    const qint64 now = m_clock.elapsed();
    m_networkChanges.noteChange(now);
    m_networkTimer->start(int(std::max<qint64>(0, m_networkChanges.dueAtMs() - now)));
}

void VpnConnector::on_networkTimer()
{
    const qint64 now = m_clock.elapsed();
    if (m_networkChanges.takeDue(now)) {
        restartForSystemChange(kNetworkChanged);
        return;
    }
    const qint64 due = m_networkChanges.dueAtMs();
    if (due >= 0)
        m_networkTimer->start(int(std::max<qint64>(0, due - now)));
}

void VpnConnector::on_resumed()
{
    restartForSystemChange(kResumed);
}

void VpnConnector::restartForSystemChange(const char* why)
{
    if (m_disconnectRequested)
        return;
    m_networkChanges.clear();
    m_networkTimer->stop();
    m_holdTimer->stop();
    ++m_systemRestarts;
    ++(why == kResumed ? m_restartsSinceConnect.resumes : m_restartsSinceConnect.networkChanges);
    const int delay = m_systemBackoff.nextDelayMs(m_clock.elapsed());
    logInfo(QString::fromLatin1(kSystemRestart).arg(QLatin1String(why)).arg(delay));
    m_restartNotBefore = QDeadlineTimer(delay);
    if (m_attempt->process) {
        // Not a failure: the wait above replaces the back-off of a failed attempt.
        m_terminating = true;
        m_teardownRequested = true;
    }
    // The tunnel is being brought back: the old child's end is part of it, not a stop.
    noteTunnelState(TunnelState::Reconnecting, QString(), QLatin1String(why), QString());
    on_timerTick();
}
