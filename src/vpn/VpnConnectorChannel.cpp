// The management channel members of the VpnConnector: opening it (with retries while openvpn is not
// listening yet), the password exchange, and the commands.
#include "vpn/VpnConnector.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/Logger.h"
#include "vpn/ManagementCommands.h"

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

const char* const kStateOn = "state on";
const char* const kHoldRelease = "hold release";

const QByteArray kPasswordPrompt = QByteArrayLiteral("ENTER PASSWORD:");
const QByteArray kPasswordCorrect = QByteArrayLiteral("SUCCESS: password is correct");
const QByteArray kListening = QByteArrayLiteral("MANAGEMENT: TCP Socket listening on");
// Longest stretch of management output without a line end that is kept while the password
// exchange is under way; anything longer is not part of it.
const int kGreetingLimit = 4096;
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
    while (m_controlSocket) {
        const QByteArray line = m_controlSocket->readLine();
        if (line.isEmpty())
            break;
        // Only the password exchange is looked at; everything after it is read and dropped.
        if (m_attempt->passwordPhase == PasswordPhase::Accepted || !m_attempt->process)
            continue;
        const PasswordPhase before = m_attempt->passwordPhase;
        readManagementGreeting(line);
        passwordStep = passwordStep || m_attempt->passwordPhase != before;
    }
    if (passwordStep)
        on_timerTick();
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
