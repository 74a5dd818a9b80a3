// A tunnel that outlives the service: where openvpn runs in a unit of its own, the service notes
// what a later run needs (the unit, the management port and password file, the server, the session's
// client, what the server pushed) before openvpn starts, and removes the notes with the tunnel. At
// start the next run takes the noted tunnel over: it connects to the management channel, takes the
// password, asks for the state, releases a hold, and carries on as if it had started the tunnel
// itself. The tunnel is then judged by the session: the session that wanted it keeps it; another
// user's, or none within the wait, takes it down. Tunnels that cannot be taken over are ended: there
// is never more than one.
#include "vpn/VpnConnector.h"

#include "log/Logger.h"
#include "platform/ProcessAge.h"
#include "state/LocalStateHolder.h"
#include "vpn/ManagementChannel.h"
#include "vpn/TunnelNotes.h"

#include <QDateTime>
#include <QFile>
#include <QTimer>

namespace {
const char* const kTakingOver = "VpnConnector: taking over the running tunnel %1 (management port %2)";
const char* const kTakenOver =
    "VpnConnector: took over the running tunnel %1 in %2 ms (%3 ms after the service's start): %4";
const char* const kCannotTakeOver = "VpnConnector: cannot take over the tunnel %1 (%2); ending it";
const char* const kEnding = "VpnConnector: ending the tunnel %1: %2";
const char* const kNoNotes = "no notes of it";
const char* const kSecond = "a second tunnel";
const char* const kCannotEnd = "VpnConnector: cannot end the tunnel %1: %2";
const char* const kGone = "VpnConnector: the noted tunnel %1 no longer runs; taking back what it set up";
const char* const kCannotNote = "VpnConnector: cannot note the tunnel for a later run: %1";
const char* const kSessionKeeps = "VpnConnector: the tunnel belongs to the session of client %1; keeping it";
const char* const kOtherSession =
    "VpnConnector: the tunnel was brought up for client %1, not for the session of client %2; taking it down";
const char* const kAwaitingSession =
    "VpnConnector: no session yet; keeping the tunnel up to %1 ms for a sign-in";
const char* const kNoSession = "VpnConnector: no session came within %1 ms; taking the tunnel down";
const char* const kRestarting = "VpnConnector: the service restarts; the tunnel %1 stays up for its next run";
const char* const kStopping = "VpnConnector: the service stops; ending the tunnel %1";
const QByteArray kEnd = QByteArrayLiteral("END");
} // namespace

bool VpnConnector::tunnelsOutliveService() const
{
    return m_settings.launcher->tunnelOutlivesService();
}

void VpnConnector::noteTunnel()
{
    const OpenVpnProcess* process = m_attempt->process;
    if (!tunnelsOutliveService() || !process)
        return;
    TunnelNotes notes;
    notes.tunnel = process->tunnelName();
    notes.managementPort = m_attempt->managementPort;
    notes.passwordFile = m_attempt->password.filePath();
    notes.server = m_remoteHost;
    notes.clientId = m_tunnelClient;
    notes.pushed = m_pushed;
    QString error;
    if (!notes.write(tunnelStateFolder(), error))
        logError(QString::fromLatin1(kCannotNote).arg(error));
}

void VpnConnector::forgetTunnel()
{
    if (!tunnelsOutliveService())
        return;
    TunnelNotes::remove(tunnelStateFolder());
    m_attempt->password.removeFile();
}

void VpnConnector::takeOverOrTakeBack()
{
    const QString folder = tunnelStateFolder();
    TunnelNotes notes;
    const bool noted = TunnelNotes::read(folder, notes);
    if (!tunnelsOutliveService()) {
        // A child ends with the service: notes of a tunnel that ran outside it (systemd ran the
        // service then) lead nowhere now.
        TunnelNotes::remove(folder);
        if (noted)
            QFile::remove(notes.passwordFile);
        takeBackLeftovers(folder);
        return;
    }
    const QStringList running = m_settings.launcher->runningTunnels();
    bool tookOver = false;
    if (noted && running.contains(notes.tunnel))
        tookOver = adoptTunnel(notes.tunnel, notes);
    for (const QString& name : running) {
        if (tookOver && name == notes.tunnel)
            continue;
        if (!(noted && name == notes.tunnel))
            endForeignTunnel(name, QLatin1String(tookOver || noted ? kSecond : kNoNotes));
    }
    if (tookOver)
        return;
    if (noted && !running.contains(notes.tunnel))
        logInfo(QString::fromLatin1(kGone).arg(notes.tunnel));
    // Nothing to take over: what a tunnel that is gone set up beside openvpn goes with its notes.
    TunnelNotes::remove(folder);
    if (noted)
        QFile::remove(notes.passwordFile);
    takeBackLeftovers(folder);
}

bool VpnConnector::adoptTunnel(const QString& name, const TunnelNotes& notes)
{
    QString error;
    OpenVpnProcess* process = m_settings.launcher->adopt(name, this, error);
    if (!process) {
        logInfo(QString::fromLatin1(kCannotTakeOver).arg(name, error));
        return false;
    }
    logInfo(QString::fromLatin1(kTakingOver).arg(name).arg(notes.managementPort));
    m_holdTimer->stop();
    m_attempt = newAttempt();
    VpnAttempt& attempt = *m_attempt;
    attempt.process = process;
    attempt.processRan = true;
    attempt.adopted = true;
    attempt.adoptionClock.start();
    attempt.managementDeadline = QDeadlineTimer(m_settings.takeOverLimitMs);
    attempt.managementPort = notes.managementPort;
    followProcess(process);

    m_remoteHost = notes.server;
    m_tunnelClient = notes.clientId;
    m_pushed = notes.pushed;
    m_disconnectRequested = false;
    m_terminating = false;
    m_teardownRequested = false;
    m_holdPending = true;
    if (!attempt.password.load(notes.passwordFile)) {
        failTakeOver(QStringLiteral("its management password is gone"));
        return true;
    }
    m_channel->reset(attempt.password.password());
    updateSystemWatch();
    on_timerTick();
    return true;
}

void VpnConnector::endForeignTunnel(const QString& name, const QString& why)
{
    logInfo(QString::fromLatin1(kEnding).arg(name, why));
    QString error;
    if (!m_settings.launcher->end(name, error))
        logError(QString::fromLatin1(kCannotEnd).arg(name, error));
}

// The answer to "state": the current state as a ">STATE:" notice would give it, then "END".
void VpnConnector::readStateReply(const QByteArray& line)
{
    VpnAttempt& attempt = *m_attempt;
    if (line != kEnd) {
        const ManagementNotice notice = parseManagementNotice(QByteArrayLiteral(">STATE:") + line);
        if (notice.kind == ManagementNotice::Kind::State)
            attempt.takenOverState = notice;
        return;
    }
    attempt.awaitingStateReply = false;
    if (attempt.takenOverState.kind != ManagementNotice::Kind::State) {
        failTakeOver(QStringLiteral("it told no state"));
        return;
    }
    completeTakeOver(attempt.takenOverState);
}

void VpnConnector::completeTakeOver(const ManagementNotice& state)
{
    VpnAttempt& attempt = *m_attempt;
    const QString name = attempt.process->tunnelName();
    m_holdPending = false;
    // Released like a new tunnel: state notices from now on, a hold that waits is let go.
    releaseHold();
    m_backoff.noteReleased(m_clock.elapsed());
    attempt.sawState = true;

    // What the tunnel set up beside openvpn is this run's now: the DNS is applied anew (the same
    // settings, so nothing changes where it is in effect), the IPv6 block is taken as noted.
    m_ipv6Blocked = ipv6BlockNoted();
    const PushedOptions pushed = m_pushed;
    if (!pushed.device.isEmpty())
        applyPushedOptions(pushed);

    noteTunnelState(state.state, state.stateName, state.reason, state.localAddress);
    // Connected since openvpn says, not since this run saw it (a clock set back leaves this run's).
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (state.state == TunnelState::Connected && state.since > 0 && state.since <= now)
        m_connectedSince = QDateTime::fromSecsSinceEpoch(state.since, Qt::UTC);
    QString text = state.stateName;
    if (state.state == TunnelState::Connected)
        text += QStringLiteral(", local address ") + state.localAddress;
    logInfo(QString::fromLatin1(kTakenOver)
                .arg(name)
                .arg(attempt.adoptionClock.elapsed())
                .arg(platform::processAgeMs())
                .arg(text));
    judgeTakenOverTunnel();
}

void VpnConnector::failTakeOver(const QString& why)
{
    OpenVpnProcess* process = m_attempt->process;
    const QString name = process ? process->tunnelName() : QString();
    logInfo(QString::fromLatin1(kCannotTakeOver).arg(name, why));
    QString error;
    if (!name.isEmpty() && !m_settings.launcher->end(name, error))
        logError(QString::fromLatin1(kCannotEnd).arg(name, error));
    // Nothing of it is wanted: the attempt goes without a teardown of its own (systemd ends the unit),
    // and so does what it set up beside openvpn.
    m_attempt->awaitingStateReply = false;
    cleanupProcess();
    m_channel->close();
    m_disconnectRequested = true;
    m_remoteHost.clear();
    m_holdPending = true;
    m_terminating = false;
    m_pushed = PushedOptions();
    updateSystemWatch();
    forgetTunnel();
    takeBackLeftovers(tunnelStateFolder());
    updateTickTimer();
}

void VpnConnector::judgeTakenOverTunnel()
{
    if (LocalStateHolder::exists()) {
        const int session = LocalStateHolder::instance()->clientId();
        if (session == m_tunnelClient) {
            logInfo(QString::fromLatin1(kSessionKeeps).arg(session));
            return;
        }
        logInfo(QString::fromLatin1(kOtherSession).arg(m_tunnelClient).arg(session));
        disconnectFromVpn();
        return;
    }
    logInfo(QString::fromLatin1(kAwaitingSession).arg(m_settings.sessionWaitMs));
    m_sessionWait->start(m_settings.sessionWaitMs);
}

void VpnConnector::on_sessionOpened()
{
    if (!m_sessionWait->isActive())
        return;
    m_sessionWait->stop();
    judgeTakenOverTunnel();
}

void VpnConnector::on_sessionWaitOver()
{
    if (LocalStateHolder::exists()) {
        judgeTakenOverTunnel();
        return;
    }
    logInfo(QString::fromLatin1(kNoSession).arg(m_settings.sessionWaitMs));
    disconnectFromVpn();
}

void VpnConnector::serviceStopping(bool restarting)
{
    const QString folder = tunnelStateFolder();
    if (!tunnelsOutliveService()) {
        takeBackLeftovers(folder);
        return;
    }
    OpenVpnProcess* process = m_attempt->process;
    const QString name = process ? process->tunnelName() : QString();
    if (restarting) {
        if (!name.isEmpty())
            logInfo(QString::fromLatin1(kRestarting).arg(name));
        return;
    }
    // Any other stop ends the tunnel with the service (and any other that runs: there is never more
    // than one).
    m_sessionWait->stop();
    m_disconnectRequested = true;
    QStringList running = m_settings.launcher->runningTunnels();
    if (!name.isEmpty() && !running.contains(name))
        running.prepend(name);
    for (const QString& tunnel : running) {
        logInfo(QString::fromLatin1(kStopping).arg(tunnel));
        QString error;
        if (!m_settings.launcher->end(tunnel, error))
            logError(QString::fromLatin1(kCannotEnd).arg(tunnel, error));
    }
    takeBackTunnelExtras();
    forgetTunnel();
    takeBackLeftovers(folder);
}
