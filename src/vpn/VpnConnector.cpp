// The state machine of the VpnConnector: requests, the tick and the teardown of an attempt.
#include "vpn/VpnConnector.h"

#include "log/Logger.h"
#include "platform/FreePort.h"
#include "platform/NetworkWatch.h"
#include "platform/SleepWatch.h"
#include "platform/TunnelDns.h"
#include "state/DVState.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "state/Machine.h"
#include "store/DataStore.h"
#include "vpn/ManagementChannel.h"
#include "vpn/ManagementCommands.h"
#include "vpn/VpnServerAddress.h"

#include <QTimer>

namespace {
const char* const kTerminateThroughSystem =
    "VpnConnector: OVPN control socket not usable, ending the OVPN process with SIGTERM";
const char* const kKilling = "VpnConnector: OVPN process still running %1 ms after SIGTERM, killing it";
const char* const kTerminated = "Previous OVPN connection successfully terminated";
const char* const kManagementTimeout =
    "VpnConnector: OVPN management channel not ready %1 ms after the start, tearing the attempt down";
const char* const kNoFreePort = "VpnConnector: no free loopback port for the OVPN management channel";
const char* const kRestartDelay = "VpnConnector: restarting OVPN in %1 ms";
const char* const kInvalidAddress =
    "VpnConnector::connectToVpn - refusing a VPN server address that is not a host name or IP address "
    "(%1 characters)";
const char* const kNoSession = "VpnConnector::connectToVpn - no user session, not connecting";
const char* const kNoOwnEntry =
    "VpnConnector::on_stateChangedEvent - the state has no entry for this client, ignoring it";
const char* const kNoAnswer = "its management channel did not answer within %1 ms";
const char* const kState = "state";
const char* const kAwaitingCertificates = "VpnConnector: the session's certificates are not there yet; "
                                          "waiting up to %1 ms for the backend's answer";

// The search of a connector whose owner gave none: the system's free loopback port, -1 when none.
int systemFreePort()
{
    int port = 0;
    if (platform::freeLoopbackPort(port))
        return port;
    logError(QLatin1String(kNoFreePort));
    return -1;
}
} // namespace

VpnConnector::VpnConnector() : VpnConnector(VpnConnectorSettings()) {}

VpnConnector::VpnConnector(VpnConnectorSettings settings)
    : QObject(nullptr), m_settings(std::move(settings)), m_attempt(newAttempt()),
      m_backoff(m_settings.restartInitialDelayMs, m_settings.restartMaximumDelayMs),
      m_networkChanges(m_settings.networkSettleMs, m_settings.networkLongestWaitMs),
      m_systemBackoff(m_settings.restartInitialDelayMs, m_settings.restartMaximumDelayMs)
{
    m_clock.start();
    if (!m_settings.findFreePort)
        m_settings.findFreePort = &systemFreePort;
    if (!m_settings.launcher)
        m_settings.launcher = childOpenVpnLauncher();

    m_channel = new ManagementChannel(this);
    connect(m_channel, &ManagementChannel::sig_stateChanged, this, &VpnConnector::on_socketStateChanged);
    connect(m_channel, &ManagementChannel::sig_error, this, &VpnConnector::on_socketError);
    connect(m_channel, &ManagementChannel::sig_passwordStep, this, &VpnConnector::on_passwordStep);
    connect(m_channel, &ManagementChannel::sig_notice, this, &VpnConnector::on_managementNotice);
    connect(m_channel, &ManagementChannel::sig_line, this, &VpnConnector::on_managementLine);

    m_tickTimer = std::make_unique<QTimer>();
    connect(m_tickTimer.get(), &QTimer::timeout, this, &VpnConnector::on_timerTick);
    m_tickTimer->setInterval(m_settings.tickIntervalMs);
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_retryTimer.get(), &QTimer::timeout, this, &VpnConnector::on_timerTick);
    m_holdTimer = std::make_unique<QTimer>();
    m_holdTimer->setSingleShot(true);
    connect(m_holdTimer.get(), &QTimer::timeout, this, &VpnConnector::on_holdTimer);
    m_networkTimer = std::make_unique<QTimer>();
    m_networkTimer->setSingleShot(true);
    connect(m_networkTimer.get(), &QTimer::timeout, this, &VpnConnector::on_networkTimer);
    m_sessionWait = std::make_unique<QTimer>();
    m_sessionWait->setSingleShot(true);
    connect(m_sessionWait.get(), &QTimer::timeout, this, &VpnConnector::on_sessionWaitOver);
    updateTickTimer();

    m_networkWatch = std::make_unique<platform::NetworkWatch>();
    connect(m_networkWatch.get(), &platform::NetworkWatch::sig_event, this, &VpnConnector::on_networkEvent);
    m_sleepWatch = std::make_unique<platform::SleepWatch>();
    connect(m_sleepWatch.get(), &platform::SleepWatch::sig_resumed, this, &VpnConnector::on_resumed);

    connect(EventAggregator::instance(), &EventAggregator::sig_stateChangedEvent, this,
            &VpnConnector::on_stateChangedEvent);
    connect(EventAggregator::instance(), &EventAggregator::sig_sessionOpened, this,
            &VpnConnector::on_sessionOpened);
    connect(EventAggregator::instance(), &EventAggregator::sig_statusAnswered, this,
            &VpnConnector::on_statusAnswered);
}

VpnConnector::~VpnConnector()
{
    // Nothing of the teardown below may run the tick again.
    m_tickTimer->stop();
    m_retryTimer->stop();
    m_holdTimer->stop();
    m_networkTimer->stop();
    m_sessionWait->stop();
    disconnect(m_networkWatch.get(), nullptr, this, nullptr);
    disconnect(m_sleepWatch.get(), nullptr, this, nullptr);
    disconnect(m_channel, nullptr, this, nullptr);
    // A tunnel that outlives the service keeps what it set up; the next run takes it over.
    const bool tunnelStays = tunnelsOutliveService() && m_attempt->process;
    // The process object stays a child until its deferred deletion; destroying it with the
    // connector kills a child that still runs (a unit runs on).
    cleanupProcess();
    if (!tunnelStays)
        takeBackTunnelExtras();
}

QProcess* VpnConnector::process() const
{
    return m_attempt->process ? m_attempt->process->childProcess() : nullptr;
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
    if (m_disconnectRequested) {
        m_certificateWait = CertificateWait::NotYet;
        m_restartsSinceConnect = Restarts();
    }
    m_disconnectRequested = false;
    m_remoteHost = host;
    m_tunnelClient = LocalStateHolder::instance()->clientId();
    updateSystemWatch();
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
    m_sessionWait->stop();
    // openvpn may be waiting in a hold of its own restart: it stays there until the teardown ends it.
    m_holdTimer->stop();
    updateSystemWatch();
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

// A tunnel is wanted, no teardown runs and the hold of the attempt is not released yet: ticks take
// steps of setting it up.
bool VpnConnector::settingUpTunnel() const
{
    return !m_terminating && !m_disconnectRequested && m_holdPending;
}

// Only a teardown (kill delay) and a wanted attempt that is not yet released (restart delay,
// management limit, connection retries) have steps that wait for a deadline. Otherwise a tick changes
// nothing until a request, process or channel event arrives, and each of those runs a tick itself.
bool VpnConnector::tickMayWaitForTime() const
{
    return m_terminating || settingUpTunnel();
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
    if (settingUpTunnel())
        advanceConnection();
}

void VpnConnector::advanceConnection()
{
    if (!m_attempt->process) {
        if (m_restartNotBefore.hasExpired() && !awaitingCertificates())
            startProcess();
        return;
    }
    if (m_attempt->managementDeadline.hasExpired()) {
        if (m_attempt->adopted) {
            failTakeOver(QString::fromLatin1(kNoAnswer).arg(m_settings.takeOverLimitMs));
            return;
        }
        logError(QString::fromLatin1(kManagementTimeout).arg(m_settings.managementLimitMs));
        m_terminating = true;
        m_tickAgain = true;
        return;
    }
    if (m_attempt->process->state() != QProcess::Running)
        return;
    switch (m_channel->state()) {
    case QAbstractSocket::UnconnectedState:
        if (!m_attempt->connectOutcomePending && m_attempt->nextConnectTry.hasExpired())
            connectControlSocket();
        return;
    case QAbstractSocket::ConnectedState:
        // openvpn asks for the password first; the channel answers, and takes nothing else before.
        if (m_channel->passwordPhase() != PasswordPhase::Accepted)
            return;
        if (m_attempt->adopted) {
            // A tunnel taken over: where it stands comes first, then it is released like a new one.
            if (!m_attempt->awaitingStateReply) {
                m_attempt->awaitingStateReply = true;
                sendManagementCommand(QLatin1String(kState));
            }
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

// openvpn started without the certificates can only fail (and back off). Right after a sign-in they
// are on their way: the session's first state brings them, and its arrival runs the tick at once.
bool VpnConnector::awaitingCertificates()
{
    switch (m_certificateWait) {
    case CertificateWait::NotYet:
        if (DataStore::instance()->hasCertificates())
            return false;
        m_certificateWait = CertificateWait::Waiting;
        m_certificateDeadline = QDeadlineTimer(m_settings.certificateWaitMs);
        logInfo(QString::fromLatin1(kAwaitingCertificates).arg(m_settings.certificateWaitMs));
        return true;
    case CertificateWait::Waiting:
        if (!DataStore::instance()->hasCertificates() && !m_certificateDeadline.hasExpired())
            return true;
        m_certificateWait = CertificateWait::Over;
        return false;
    case CertificateWait::Over:
        return false;
    }
    return false;
}

// The backend's answer (or its failure) ends the wait: the certificates came with it or do not come.
void VpnConnector::on_statusAnswered()
{
    if (m_certificateWait != CertificateWait::Waiting)
        return;
    m_certificateWait = CertificateWait::Over;
    on_timerTick();
}

bool VpnConnector::advanceTermination()
{
    if (m_attempt->process) {
        stopProcess();
        return false;
    }
    const QAbstractSocket::SocketState channel = m_channel->state();
    if (channel != QAbstractSocket::UnconnectedState && channel != QAbstractSocket::ClosingState) {
        m_channel->close();
        return false;
    }
    m_holdPending = true;
    // No tunnel wanted any more: what it set up beside openvpn goes too, and so do its notes.
    if (m_disconnectRequested) {
        takeBackTunnelExtras();
        forgetTunnel();
    }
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
    OpenVpnProcess* process = m_attempt->process;
    if (process && process->state() != QProcess::NotRunning) {
        if (channelAcceptsCommands()) {
            sendManagementCommand(QLatin1String(ManagementCommands::kSigterm));
            noteSigtermSent();
            return;
        }
        endProcessThroughSystem();
        return;
    }
    cleanupProcess();
    noteTunnelState(TunnelState::Stopped, QString(), QString(), QString());
}

void VpnConnector::endProcessThroughSystem()
{
    OpenVpnProcess* process = m_attempt->process;
    // A child that is still being started may not run openvpn yet: it gets its signal once it runs.
    if (process->state() != QProcess::Running)
        return;
    switch (m_attempt->stopPhase) {
    case StopPhase::NotAsked:
        if (m_channel->state() != QAbstractSocket::ConnectedState)
            logError(QLatin1String(ManagementCommands::kChannelClosed) +
                     QLatin1String(ManagementCommands::kSigterm));
        logInfo(QLatin1String(kTerminateThroughSystem));
        noteSigtermSent();
        process->terminate();
        return;
    case StopPhase::Asked:
        if (m_attempt->killDeadline.hasExpired()) {
            logError(QString::fromLatin1(kKilling).arg(m_settings.killDelayMs));
            m_attempt->stopPhase = StopPhase::Killed;
            process->kill();
        }
        return;
    case StopPhase::Killed:
        return;
    }
}

void VpnConnector::noteSigtermSent()
{
    if (m_attempt->stopPhase != StopPhase::NotAsked)
        return;
    m_attempt->stopPhase = StopPhase::Asked;
    m_attempt->killDeadline = QDeadlineTimer(m_settings.killDelayMs);
}
