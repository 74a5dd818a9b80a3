// The management channel members of the VpnConnector: opening it (with retries while openvpn is not
// listening yet), the password exchange, and the commands.
#include "vpn/VpnConnector.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "vpn/ManagementCommands.h"
#include "vpn/ManagementNotice.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
const char* const kConnecting = "Connecting to OVPN control socket on local port ";
const char* const kSending = "VpnConnector: sending management command: ";
const char* const kSocketState = "QSocketStateChanged: new state ";
const char* const kSocketError = "Received error from OVPN control socket: ";
const char* const kRetryConnect = "VpnConnector: OVPN control socket not listening yet, retrying in %1 ms";
const char* const kAnsweringPassword = "VpnConnector: answering OVPN management password prompt";
const char* const kPasswordAccepted = "VpnConnector: OVPN management password accepted";
const char* const kRestartHold =
    "VpnConnector: OVPN restarted the tunnel itself, releasing its hold in %1 ms";
const char* const kHoldLeft = "VpnConnector: OVPN waits for a hold release, but no tunnel is wanted";
const char* const kTunnelState = "VpnConnector: tunnel %1";

const char* const kStateOn = "state on";
const char* const kHoldRelease = "hold release";

const QByteArray kPasswordPrompt = QByteArrayLiteral("ENTER PASSWORD:");
const QByteArray kPasswordCorrect = QByteArrayLiteral("SUCCESS: password is correct");
const QByteArray kListening = QByteArrayLiteral("MANAGEMENT: TCP Socket listening on");
// Longest stretch of management output without a line end that is kept while the password
// exchange is under way; anything longer is not part of it.
const int kGreetingLimit = 4096;
// Longest management line kept once the exchange is done; a longer one is dropped whole (none that
// the connector reads comes near it).
const int kNoticeLimit = 64 * 1024;
} // namespace

void VpnConnector::connectControlSocket()
{
    VpnAttempt& attempt = *m_attempt;
    logDebug(QLatin1String(kConnecting) + QString::number(attempt.managementPort));
    attempt.channelBroken = false;
    // The ticks that the refusal's own events run must not try again: the refusal sets the time of
    // the retry.
    attempt.nextConnectTry = QDeadlineTimer(QDeadlineTimer::Forever);
    // A refused attempt reports the unconnected state before its error, and a new attempt started in
    // between would turn the error still to come into an unknown one.
    attempt.connectOutcomePending = true;
    m_controlSocket->connectToHost(QStringLiteral("127.0.0.1"), quint16(attempt.managementPort & 0xFFFF),
                                   QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void VpnConnector::releaseHold()
{
    sendManagementCommand(QLatin1String(kStateOn));
    sendManagementCommand(QLatin1String(kHoldRelease));
}

void VpnConnector::sendManagementCommand(QString command)
{
    if (m_controlSocket->state() != QAbstractSocket::ConnectedState) {
        logError(QLatin1String(ManagementCommands::kChannelClosed) + command);
        return;
    }
    logDebug(QLatin1String(kSending) + command);
    m_controlSocket->write((command + QLatin1Char('\n')).toUtf8());
}

void VpnConnector::answerPasswordPrompt()
{
    // The password is never logged.
    logDebug(QLatin1String(kAnsweringPassword));
    m_attempt->passwordPhase = PasswordPhase::Sent;
    m_controlSocket->write(m_attempt->password.password() + '\n');
}

bool VpnConnector::channelAcceptsCommands() const
{
    // Before openvpn has accepted the password, whatever is sent would be taken as a password. A
    // channel that reported an error (openvpn closing it as it exits) is still Connected while the
    // error is delivered, but takes nothing any more.
    return m_attempt->passwordPhase == PasswordPhase::Accepted && !m_attempt->channelBroken &&
           m_controlSocket->state() == QAbstractSocket::ConnectedState;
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
    m_attempt->channelBroken = true;
    if (retriesRefusal(error))
        scheduleConnectRetry(m_attempt->connectRetry.nextDelayMs());
    else
        m_terminating = true;
    on_timerTick();
}

// openvpn listens on its management port some milliseconds after it runs: a refusal while the
// attempt is being set up and its child runs is retried soon, within the attempt's time limit. Every
// other channel error tears the attempt down.
bool VpnConnector::retriesRefusal(QAbstractSocket::SocketError error) const
{
    const QProcess* process = m_attempt->process;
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
        if (attempt.outputTail.size() > kGreetingLimit)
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
    } else if (m_controlSocket->state() == QAbstractSocket::UnconnectedState) {
        attempt.nextConnectTry = QDeadlineTimer(0);
        m_retryTimer->stop();
        on_timerTick();
    }
}

void VpnConnector::on_socketReadyRead()
{
    bool passwordStep = false;
    while (m_controlSocket && m_attempt->passwordPhase != PasswordPhase::Accepted) {
        const QByteArray line = m_controlSocket->readLine();
        if (line.isEmpty())
            break;
        if (!m_attempt->process)
            continue;
        const PasswordPhase before = m_attempt->passwordPhase;
        readManagementGreeting(line);
        passwordStep = passwordStep || m_attempt->passwordPhase != before;
    }
    // After the exchange, whatever followed it in the same read is a notice or a command's answer.
    if (m_attempt->passwordPhase == PasswordPhase::Accepted)
        readManagementNotices();
    if (passwordStep)
        on_timerTick();
}

void VpnConnector::readManagementNotices()
{
    VpnAttempt& attempt = *m_attempt;
    const QByteArray data = m_controlSocket->readAll();
    if (!attempt.process)
        return;
    attempt.managementTail += data;
    int start = 0;
    for (int end = attempt.managementTail.indexOf('\n'); end >= 0;
         end = attempt.managementTail.indexOf('\n', start)) {
        const QByteArray line = attempt.managementTail.mid(start, end - start);
        start = end + 1;
        readManagementNotice(line);
        // A notice may have ended the attempt.
        if (m_attempt.get() != &attempt || !attempt.process)
            return;
    }
    attempt.managementTail.remove(0, start);
    if (attempt.managementTail.size() > kNoticeLimit)
        attempt.managementTail.clear();
}

void VpnConnector::readManagementNotice(const QByteArray& line)
{
    const ManagementNotice notice = parseManagementNotice(line);
    switch (notice.kind) {
    case ManagementNotice::Kind::State:
        m_attempt->sawState = true;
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

void VpnConnector::readManagementGreeting(const QByteArray& line)
{
    VpnAttempt& attempt = *m_attempt;
    attempt.greeting += line;
    if (!attempt.greeting.endsWith('\n')) {
        // openvpn prompts for the password without a line end.
        if (attempt.greeting.endsWith(kPasswordPrompt)) {
            if (attempt.passwordPhase == PasswordPhase::AwaitingPrompt)
                attempt.passwordPhase = PasswordPhase::Prompted;
            attempt.greeting.clear();
        } else if (attempt.greeting.size() > kGreetingLimit) {
            attempt.greeting.clear();
        }
        return;
    }
    const QByteArray complete = attempt.greeting.trimmed();
    attempt.greeting.clear();
    if (attempt.passwordPhase == PasswordPhase::Sent && complete == kPasswordCorrect) {
        logDebug(QLatin1String(kPasswordAccepted));
        attempt.passwordPhase = PasswordPhase::Accepted;
        attempt.password.removeFile();
    }
}
