// The state machine of the VpnConnector: requests, the tick and the management channel.
#include "vpn/VpnConnector.h"

#include "channel/SocketUtils.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/Logger.h"
#include "state/DVState.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "state/Machine.h"
#include "vpn/VpnServerAddress.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
const char* const kConnecting = "Connecting to OVPN control socket on local port ";
const char* const kSending = "VpnConnector: sending management command: ";
const char* const kChannelClosed = "OVPN control socket closed, not sending management command: ";
const char* const kTerminateThroughSystem =
    "VpnConnector: OVPN control socket not usable, ending the OVPN process with SIGTERM";
const char* const kKilling = "VpnConnector: OVPN process still running %1 ms after SIGTERM, killing it";
const char* const kTerminated = "Previous OVPN connection successfully terminated";
const char* const kSocketState = "QSocketStateChanged: new state ";
const char* const kSocketError = "Received error from OVPN control socket: ";
const char* const kRetryConnect = "VpnConnector: OVPN control socket not listening yet, retrying in %1 ms";
const char* const kManagementTimeout =
    "VpnConnector: OVPN management channel not ready %1 ms after the start, tearing the attempt down";
const char* const kRestartDelay = "VpnConnector: restarting OVPN in %1 ms";
const char* const kInvalidAddress =
    "VpnConnector::connectToVpn - refusing a VPN server address that is not a host name or IP address "
    "(%1 characters)";
const char* const kNoSession = "VpnConnector::connectToVpn - no user session, not connecting";
const char* const kNoOwnEntry =
    "VpnConnector::on_stateChangedEvent - the state has no entry for this client, ignoring it";
const char* const kAnsweringPassword = "VpnConnector: answering OVPN management password prompt";
const char* const kPasswordAccepted = "VpnConnector: OVPN management password accepted";

const char* const kStateOn = "state on";
const char* const kHoldRelease = "hold release";
const char* const kSigterm = "signal SIGTERM";

const QByteArray kPasswordPrompt = QByteArrayLiteral("ENTER PASSWORD:");
const QByteArray kPasswordCorrect = QByteArrayLiteral("SUCCESS: password is correct");
// Longest stretch of management output without a line end that is kept while the password
// exchange is under way; anything longer is not part of it.
const int kGreetingLimit = 4096;

} // namespace

VpnConnector::VpnConnector() : VpnConnector(VpnConnectorSettings()) {}

VpnConnector::VpnConnector(VpnConnectorSettings settings)
    : QObject(nullptr), m_settings(std::move(settings)),
      m_connectRetry(m_settings.connectRetryFirstDelayMs, m_settings.connectRetryLongestDelayMs),
      m_backoff(m_settings.restartInitialDelayMs, m_settings.restartMaximumDelayMs)
{
    m_clock.start();
    if (!m_settings.findFreePort)
        m_settings.findFreePort = &SocketUtils::findFreePort;

    m_controlSocket = new QTcpSocket(this);
    connect(m_controlSocket, &QAbstractSocket::stateChanged, this, &VpnConnector::on_socketStateChanged);
    connect(m_controlSocket, &QAbstractSocket::errorOccurred, this, &VpnConnector::on_socketError);
    connect(m_controlSocket, &QIODevice::readyRead, this, &VpnConnector::on_socketReadyRead);

    m_tickTimer = std::make_unique<QTimer>();
    connect(m_tickTimer.get(), &QTimer::timeout, this, &VpnConnector::on_timerTick);
    m_tickTimer->setInterval(m_settings.tickIntervalMs);
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_retryTimer.get(), &QTimer::timeout, this, &VpnConnector::on_timerTick);
    updateTickTimer();

    connect(EventAggregator::instance(), &EventAggregator::sig_stateChangedEvent, this,
            &VpnConnector::on_stateChangedEvent);
}

VpnConnector::~VpnConnector()
{
    // Nothing of the teardown below may run the tick again.
    m_tickTimer->stop();
    m_retryTimer->stop();
    disconnect(m_controlSocket, nullptr, this, nullptr);
    // The process object stays a child until its deferred deletion; destroying it with the
    // connector kills a child that still runs.
    cleanupProcess();
}

void VpnConnector::connectToVpn(QString host)
{
    if (!isValidVpnServerAddress(host)) {
        logError(QString::fromLatin1(kInvalidAddress).arg(host.size()));
        return;
    }
    // The certificate paths of the command line belong to the signed-in user.
    if (!LocalStateHolder::exists()) {
        logError(QLatin1String(kNoSession));
        return;
    }
    m_disconnectRequested = false;
    m_remoteHost = host;
    on_timerTick();
}

void VpnConnector::disconnectFromVpn()
{
    m_disconnectRequested = true;
    m_remoteHost.clear();
    m_terminating = true;
    // A teardown that was asked for is no failure: the next attempt starts without delay.
    m_teardownRequested = true;
    m_backoff.reset();
    m_restartNotBefore = QDeadlineTimer();
    on_timerTick();
}

void VpnConnector::on_stateChangedEvent()
{
    if (!LocalStateHolder::exists())
        return;
    const DVState* state = LocalStateHolder::instance()->currentState();
    if (!state)
        return;
    const Machine* own = state->ownMachine();
    if (!own) {
        logDebug(QLatin1String(kNoOwnEntry));
        return;
    }
    if (own->status() == VpnStatus::Off)
        disconnectFromVpn();
    else
        connectToVpn(state->vpnAddress());
}

void VpnConnector::on_timerTick()
{
    // Steps emit process and socket signals synchronously, and their handlers ask for a tick: such a
    // tick runs after the current one, never inside it.
    if (m_inTick) {
        m_tickAgain = true;
        return;
    }
    m_inTick = true;
    do {
        m_tickAgain = false;
        runTick();
    } while (m_tickAgain);
    m_inTick = false;
    updateTickTimer();
}

bool VpnConnector::isTicking() const
{
    return m_tickTimer->isActive();
}

// Only a teardown (kill delay) and a wanted attempt that is not yet released (restart delay,
// management limit, connection retries) have steps that wait for a deadline. Otherwise a tick changes
// nothing until a request, process or channel event arrives, and each of those runs a tick itself.
bool VpnConnector::tickMayWaitForTime() const
{
    return m_terminating || (!m_disconnectRequested && m_holdPending);
}

void VpnConnector::updateTickTimer()
{
    if (!tickMayWaitForTime()) {
        m_tickTimer->stop();
        m_retryTimer->stop();
    } else if (!m_tickTimer->isActive()) {
        m_tickTimer->start();
    }
}

void VpnConnector::runTick()
{
    if (m_terminating && advanceTermination())
        m_terminating = false;
    if (!m_terminating && !m_disconnectRequested && m_holdPending)
        advanceConnection();
}

void VpnConnector::advanceConnection()
{
    if (!m_process) {
        if (m_restartNotBefore.hasExpired())
            startProcess();
        return;
    }
    if (m_managementDeadline.hasExpired()) {
        logError(QString::fromLatin1(kManagementTimeout).arg(m_settings.managementLimitMs));
        m_terminating = true;
        m_tickAgain = true;
        return;
    }
    if (m_process->state() != QProcess::Running)
        return;
    switch (m_controlSocket->state()) {
    case QAbstractSocket::UnconnectedState:
        if (!m_connectOutcomePending && m_nextConnectAttempt.hasExpired())
            connectControlSocket();
        return;
    case QAbstractSocket::ConnectedState:
        if (!m_passwordAccepted) {
            if (m_passwordPrompted && !m_passwordSent)
                answerPasswordPrompt();
            return;
        }
        m_holdPending = false;
        releaseHold();
        m_backoff.noteReleased(m_clock.elapsed());
        return;
    default:
        return;
    }
}

bool VpnConnector::advanceTermination()
{
    if (m_process) {
        stopProcess();
        return false;
    }
    const QAbstractSocket::SocketState channel = m_controlSocket->state();
    if (channel != QAbstractSocket::UnconnectedState && channel != QAbstractSocket::ClosingState) {
        m_controlSocket->close();
        return false;
    }
    m_holdPending = true;
    logInfo(QLatin1String(kTerminated));
    if (!m_teardownRequested && !m_disconnectRequested) {
        const int delay = m_backoff.nextDelayMs(m_clock.elapsed());
        m_restartNotBefore = QDeadlineTimer(delay);
        logInfo(QString::fromLatin1(kRestartDelay).arg(delay));
    }
    m_teardownRequested = false;
    return true;
}

void VpnConnector::stopProcess()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        if (channelAcceptsCommands()) {
            sendManagementCommand(QLatin1String(kSigterm));
            noteSigtermSent();
            return;
        }
        endProcessThroughSystem();
        return;
    }
    cleanupProcess();
}

void VpnConnector::endProcessThroughSystem()
{
    // A child that is still being started may not run openvpn yet: it gets its signal once it runs.
    if (m_process->state() != QProcess::Running)
        return;
    if (!m_sigtermSent) {
        if (m_controlSocket->state() != QAbstractSocket::ConnectedState)
            logError(QLatin1String(kChannelClosed) + QLatin1String(kSigterm));
        logInfo(QLatin1String(kTerminateThroughSystem));
        noteSigtermSent();
        m_process->terminate();
        return;
    }
    if (!m_killSent && m_killDeadline.hasExpired()) {
        logError(QString::fromLatin1(kKilling).arg(m_settings.killDelayMs));
        m_killSent = true;
        m_process->kill();
    }
}

void VpnConnector::noteSigtermSent()
{
    if (m_sigtermSent)
        return;
    m_sigtermSent = true;
    m_killDeadline = QDeadlineTimer(m_settings.killDelayMs);
}

void VpnConnector::connectControlSocket()
{
    logDebug(QLatin1String(kConnecting) + QString::number(m_managementPort));
    m_channelBroken = false;
    // The ticks that the refusal's own events run must not try again: the refusal sets the time of
    // the retry.
    m_nextConnectAttempt = QDeadlineTimer(QDeadlineTimer::Forever);
    // A refused attempt reports the unconnected state before its error, and a new attempt started in
    // between would turn the error still to come into an unknown one.
    m_connectOutcomePending = true;
    m_controlSocket->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_managementPort & 0xFFFF),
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
        logError(QLatin1String(kChannelClosed) + command);
        return;
    }
    logDebug(QLatin1String(kSending) + command);
    m_controlSocket->write((command + QLatin1Char('\n')).toUtf8());
}

void VpnConnector::answerPasswordPrompt()
{
    // The password is never logged.
    logDebug(QLatin1String(kAnsweringPassword));
    m_passwordSent = true;
    m_controlSocket->write(m_password.password() + '\n');
}

bool VpnConnector::channelAcceptsCommands() const
{
    // Before openvpn has accepted the password, whatever is sent would be taken as a password. A
    // channel that reported an error (openvpn closing it as it exits) is still Connected while the
    // error is delivered, but takes nothing any more.
    return m_passwordAccepted && !m_channelBroken &&
           m_controlSocket->state() == QAbstractSocket::ConnectedState;
}

void VpnConnector::on_socketStateChanged(QAbstractSocket::SocketState newState)
{
    logDebug(QLatin1String(kSocketState) + QString::number(int(newState)));
    if (newState == QAbstractSocket::ConnectedState)
        m_connectOutcomePending = false;
    on_timerTick();
}

void VpnConnector::on_socketError(QAbstractSocket::SocketError error)
{
    logError(QLatin1String(kSocketError) + QString::number(int(error)));
    m_connectOutcomePending = false;
    if (error == QAbstractSocket::UnknownSocketError)
        CustomErrorHandler::instance()->handle(new DVException());
    m_channelBroken = true;
    // openvpn listens on its management port some milliseconds after it runs: a refusal before the
    // hold is released is retried soon, within the attempt's time limit.
    const bool retry = error == QAbstractSocket::ConnectionRefusedError && !m_terminating &&
                       !m_disconnectRequested && m_holdPending && m_process &&
                       m_process->state() == QProcess::Running;
    if (retry)
        scheduleConnectRetry(m_connectRetry.nextDelayMs());
    else
        m_terminating = true;
    on_timerTick();
}

void VpnConnector::scheduleConnectRetry(int delayMs)
{
    logDebug(QString::fromLatin1(kRetryConnect).arg(delayMs));
    // Even an immediate retry waits for the event loop: the socket is still delivering its error.
    const int wait = std::max(1, delayMs);
    m_nextConnectAttempt = QDeadlineTimer(wait);
    m_retryTimer->start(wait);
}

void VpnConnector::noteManagementListening(const QByteArray& output)
{
    static const QByteArray kListening = QByteArrayLiteral("MANAGEMENT: TCP Socket listening on");
    // Only the last unfinished line is kept: the report is looked for in whole lines.
    m_outputTail += output;
    const int lineEnd = m_outputTail.lastIndexOf('\n');
    if (lineEnd < 0) {
        if (m_outputTail.size() > kGreetingLimit)
            m_outputTail.clear();
        return;
    }
    const bool listening = m_outputTail.left(lineEnd).contains(kListening);
    m_outputTail.remove(0, lineEnd + 1);
    if (!listening || !m_holdPending || m_disconnectRequested || m_terminating)
        return;
    if (m_connectOutcomePending) {
        // The try under way was made before the port listened: the next one follows its refusal.
        m_connectRetry.noteListening();
    } else if (m_controlSocket->state() == QAbstractSocket::UnconnectedState) {
        m_nextConnectAttempt = QDeadlineTimer(0);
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
        if (m_passwordAccepted || !m_process)
            continue;
        const bool wasPrompted = m_passwordPrompted;
        readManagementGreeting(line);
        passwordStep = passwordStep || m_passwordAccepted || m_passwordPrompted != wasPrompted;
    }
    if (passwordStep)
        on_timerTick();
}

void VpnConnector::readManagementGreeting(const QByteArray& line)
{
    m_greeting += line;
    if (!m_greeting.endsWith('\n')) {
        // openvpn prompts for the password without a line end.
        if (m_greeting.endsWith(kPasswordPrompt)) {
            m_passwordPrompted = true;
            m_greeting.clear();
        } else if (m_greeting.size() > kGreetingLimit) {
            m_greeting.clear();
        }
        return;
    }
    const QByteArray complete = m_greeting.trimmed();
    m_greeting.clear();
    if (m_passwordSent && complete == kPasswordCorrect) {
        logDebug(QLatin1String(kPasswordAccepted));
        m_passwordAccepted = true;
        m_password.removeFile();
    }
}
