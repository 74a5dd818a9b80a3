// The management channel members of the VpnConnector: opening it (with retries while openvpn is not
// listening yet), the commands, and what openvpn reports on it.
#include "vpn/VpnConnector.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "vpn/ManagementChannel.h"
#include "vpn/ManagementCommands.h"
#include "vpn/ManagementNotice.h"

#include <QTimer>

#include <algorithm>

namespace {
const char* const kSocketState = "QSocketStateChanged: new state ";
const char* const kSocketError = "Received error from OVPN control socket: ";
const char* const kRetryConnect = "VpnConnector: OVPN control socket not listening yet, retrying in %1 ms";
const char* const kRestartHold =
    "VpnConnector: OVPN restarted the tunnel itself, releasing its hold in %1 ms";
const char* const kHoldLeft = "VpnConnector: OVPN waits for a hold release, but no tunnel is wanted";
const char* const kTunnelState = "VpnConnector: tunnel %1";
const char* const kOpenvpnLog = "Received from OVPN: ";

const char* const kStateOn = "state on";
const char* const kLogOn = "log on";
const char* const kHoldRelease = "hold release";

const QByteArray kListening = QByteArrayLiteral("MANAGEMENT: TCP Socket listening on");
const QByteArray kLogPrefix = QByteArrayLiteral(">LOG:");
// Longest stretch of standard output without a line end that is kept while looking for the report
// that the management port listens.
const int kOutputLimit = 4096;
} // namespace

void VpnConnector::connectControlSocket()
{
    VpnAttempt& attempt = *m_attempt;
    // The ticks that the refusal's own events run must not try again: the refusal sets the time of
    // the retry.
    attempt.nextConnectTry = QDeadlineTimer(QDeadlineTimer::Forever);
    // A refused attempt reports the unconnected state before its error, and a new attempt started in
    // between would turn the error still to come into an unknown one.
    attempt.connectOutcomePending = true;
    m_channel->open(attempt.managementPort);
}

void VpnConnector::releaseHold()
{
    sendManagementCommand(QLatin1String(kStateOn));
    // openvpn's own output goes to the journal where it runs outside the service; the service follows
    // it on the channel.
    if (m_attempt->process && !m_attempt->process->tunnelName().isEmpty())
        sendManagementCommand(QLatin1String(kLogOn));
    sendManagementCommand(QLatin1String(kHoldRelease));
}

void VpnConnector::sendManagementCommand(QString command)
{
    m_channel->send(command);
}

bool VpnConnector::channelAcceptsCommands() const
{
    return m_channel->acceptsCommands();
}

void VpnConnector::on_socketStateChanged(QAbstractSocket::SocketState newState)
{
    logDebug(QLatin1String(kSocketState) + QString::number(int(newState)));
    if (newState == QAbstractSocket::ConnectedState)
        m_attempt->connectOutcomePending = false;
    on_timerTick();
}

void VpnConnector::on_socketError(QAbstractSocket::SocketError error)
{
    // Expected: openvpn not listening yet while it starts (retried), and openvpn closing the channel
    // as it ends on a stop that was asked for.
    const bool expected =
        retriesRefusal(error) || (m_terminating && error == QAbstractSocket::RemoteHostClosedError);
    if (expected)
        logDebug(QLatin1String(kSocketError) + QString::number(int(error)));
    else
        logError(QLatin1String(kSocketError) + QString::number(int(error)));
    m_attempt->connectOutcomePending = false;
    if (error == QAbstractSocket::UnknownSocketError)
        CustomErrorHandler::instance()->handle(new DVException());
    if (retriesRefusal(error)) {
        scheduleConnectRetry(m_attempt->connectRetry.nextDelayMs());
    } else if (m_attempt->adopted && m_holdPending && !m_terminating) {
        failTakeOver(QStringLiteral("its management channel failed (%1)").arg(int(error)));
        return;
    } else {
        m_terminating = true;
    }
    on_timerTick();
}

void VpnConnector::on_passwordStep()
{
    // A child's password file has done its work once openvpn took the password.
    if (m_channel->passwordPhase() == PasswordPhase::Accepted && !tunnelsOutliveService())
        m_attempt->password.removeFile();
    on_timerTick();
}

bool VpnConnector::retriesRefusal(QAbstractSocket::SocketError error) const
{
    const OpenVpnProcess* process = m_attempt->process;
    return error == QAbstractSocket::ConnectionRefusedError && settingUpTunnel() && process &&
           process->state() == QProcess::Running;
}

void VpnConnector::scheduleConnectRetry(int delayMs)
{
    logDebug(QString::fromLatin1(kRetryConnect).arg(delayMs));
    // Even an immediate retry waits for the event loop: the socket is still delivering its error.
    const int wait = std::max(1, delayMs);
    m_attempt->nextConnectTry = QDeadlineTimer(wait);
    m_retryTimer->start(wait);
}

void VpnConnector::noteManagementListening(const QByteArray& output)
{
    VpnAttempt& attempt = *m_attempt;
    // Only the last unfinished line is kept: the report is looked for in whole lines.
    attempt.outputTail += output;
    const int lineEnd = attempt.outputTail.lastIndexOf('\n');
    if (lineEnd < 0) {
        if (attempt.outputTail.size() > kOutputLimit)
            attempt.outputTail.clear();
        return;
    }
    const bool listening = attempt.outputTail.left(lineEnd).contains(kListening);
    attempt.outputTail.remove(0, lineEnd + 1);
    if (!listening || !settingUpTunnel())
        return;
    if (attempt.connectOutcomePending) {
        // The try under way was made before the port listened: the next one follows its refusal.
        attempt.connectRetry.noteListening();
    } else if (m_channel->state() == QAbstractSocket::UnconnectedState) {
        attempt.nextConnectTry = QDeadlineTimer(0);
        m_retryTimer->stop();
        on_timerTick();
    }
}

void VpnConnector::on_managementNotice(const ManagementNotice& notice)
{
    if (!m_attempt->process)
        return;
    switch (notice.kind) {
    case ManagementNotice::Kind::State:
        m_attempt->sawState = true;
        // openvpn restarts the tunnel itself (ping-restart, SIGUSR1, a TLS error).
        if (notice.state == TunnelState::Reconnecting && notice.state != m_tunnelState)
            ++m_restartsSinceConnect.openvpn;
        noteTunnelState(notice.state, notice.stateName, notice.reason, notice.localAddress);
        return;
    case ManagementNotice::Kind::Hold:
        // Before any state notice this is the start's own hold, which the connect sequence releases.
        if (m_attempt->sawState)
            noteRestartHold(notice.holdWaitSeconds);
        return;
    case ManagementNotice::Kind::UpDown:
    case ManagementNotice::Kind::UpDownEnv:
    case ManagementNotice::Kind::UpDownEnd:
        readUpDownNotice(notice);
        return;
    case ManagementNotice::Kind::None:
        return;
    }
}

void VpnConnector::on_managementLine(const QByteArray& line)
{
    if (!m_attempt->process)
        return;
    if (m_attempt->awaitingStateReply) {
        readStateReply(line);
        return;
    }
    // ">LOG:time,flags,text": the text, at DEBUG as a child's output is.
    if (line.startsWith(kLogPrefix))
        logDebug(QLatin1String(kOpenvpnLog) +
                 QString::fromUtf8(line.mid(kLogPrefix.size())).section(QLatin1Char(','), 2));
}

// openvpn restarted the tunnel (ping-restart, a TLS error, SIGUSR1, the server going away) and waits
// for its hold to be released again. It asks for a pause of its own (its connect-retry back-off);
// the connector's back-off counts these restarts too, so that a tunnel that keeps failing at once is
// not restarted at once for ever. A network change or a resume cuts the wait short with a fresh start.
void VpnConnector::noteRestartHold(int waitSeconds)
{
    if (m_disconnectRequested || m_terminating) {
        logDebug(QLatin1String(kHoldLeft));
        return;
    }
    const int backoff = m_backoff.nextDelayMs(m_clock.elapsed());
    const int wait = std::max(backoff, waitSeconds * 1000);
    logInfo(QString::fromLatin1(kRestartHold).arg(wait));
    m_holdTimer->start(wait);
}

void VpnConnector::on_holdTimer()
{
    if (m_disconnectRequested || m_terminating || !channelAcceptsCommands())
        return;
    sendManagementCommand(QLatin1String(kHoldRelease));
    m_backoff.noteReleased(m_clock.elapsed());
}

void VpnConnector::noteTunnelState(TunnelState state, const QString& name, const QString& reason,
                                   const QString& localAddress)
{
    if (state == m_tunnelState && state != TunnelState::Unknown)
        return;
    // A fresh start that brings the tunnel back stays RECONNECTING while the old child ends.
    const bool restarting = m_tunnelState == TunnelState::Reconnecting && !m_disconnectRequested &&
                            (m_terminating || !m_attempt->process);
    if (restarting && (state == TunnelState::Exiting || state == TunnelState::Stopped))
        return;
    m_tunnelState = state;
    m_tunnelReason = reason;
    m_connectedSince = state == TunnelState::Connected ? QDateTime::currentDateTimeUtc() : QDateTime();
    QString text = state == TunnelState::Unknown ? name : QLatin1String(tunnelStateName(state));
    if (state == TunnelState::Connected) {
        m_tunnelLocalAddress = localAddress;
        // The tunnel carries traffic: the next network change restarts it at once.
        m_systemBackoff.noteReleased(m_clock.elapsed());
        text += QStringLiteral(", local address ") + localAddress;
    } else if (!reason.isEmpty()) {
        text += QStringLiteral(" (") + reason + QLatin1Char(')');
    }
    logInfo(QString::fromLatin1(kTunnelState).arg(text));
    emit sig_tunnelStateChanged();
}
