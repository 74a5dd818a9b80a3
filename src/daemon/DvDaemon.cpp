#include "daemon/DvDaemon.h"

#include "backend/StatePinger.h"
#include "channel/ServerSocket.h"
#include "daemon/StatusPublisher.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "platform/EnvironmentSettings.h"
#include "platform/Journal.h"
#include "platform/ServiceUnit.h"
#include "platform/StayAwake.h"
#include "state/LocalStateHolder.h"
#include "store/CredentialBlock.h"
#include "store/DataStore.h"
#include "vpn/VpnConnector.h"

const char* const DvDaemon::kServiceName = "DravikDaemon";
const char* const DvDaemon::kServiceDescription = "Dravik Daemon";
const char* const DvDaemon::kApplicationName = "daemon";

namespace {
const char* const kStarting = "Starting daemon";
const char* const kCouldNotCreateSharedMemory = "DvDaemon::init: could not create shared memory.";
const char* const kNoPassword = "DvDaemon::init: no password found in shared memory.";
const char* const kNoSilentUpdate =
    "DvDaemon::start: built without the silent update; new versions come from the system's package manager.";
const char* const kCouldNotListen = "DvDaemon::start: could not listen on 127.0.0.1:8712: ";
// The exit code of a service that cannot serve its client channel.
constexpr int kNoClientChannel = 1;
} // namespace

DvDaemon::DvDaemon(int argc, char** argv)
    : DvDaemon(argc, argv, platform::createServiceManager(QLatin1String(kServiceName)),
               credentialMappingName())
{}

DvDaemon::DvDaemon(int argc, char** argv, std::unique_ptr<ServiceManager> manager,
                   const QString& credentialMappingName)
    : ServiceHost(argc, argv, QLatin1String(kServiceName), std::move(manager)),
      m_credentialMappingName(credentialMappingName)
{
    setServiceDescription(QLatin1String(kServiceDescription));
}

DvDaemon::~DvDaemon()
{
    m_statusPublisher.reset();
    delete m_serverSocket;
}

void DvDaemon::start()
{
    DataStore::instance()->logToCommonFolder(QLatin1String(kApplicationName));
    logDebug(QLatin1String(kStarting));
    platform::logStartupSettings();
    applyBackendDevelopmentSettings();
    if (!silentUpdateBuilt())
        logInfo(QLatin1String(kNoSilentUpdate));
    // The session: the one an earlier run of the service kept over its restart, else the credential
    // block (a new version that the updater installed), else the client's next INITIALIZE. The block
    // is read (and cleared) either way.
    if (m_sessionKeeper.restore())
        platform::requestStayAwake();
    init();
    if (LocalStateHolder::exists())
        DataStore::instance()->logToUserFolder(QLatin1String(kApplicationName));

    VpnConnectorSettings vpnSettings;
    vpnSettings.launcher = chooseOpenVpnLauncher();
    m_serverSocket =
        new ServerSocket(ServerSocket::kPort, ServerSocket::kWatchdogIntervalMs, std::move(vpnSettings));
    // Without its client channel the service is of no use to anyone: it ends with a failure, so that
    // the service manager reports the start as failed and its restart policy applies.
    if (!m_serverSocket->isListening()) {
        logError(QLatin1String(kCouldNotListen) + m_serverSocket->listenError());
        failStart(kNoClientChannel);
        return;
    }
    // The tunnel an earlier run left running is taken over (first: it carries traffic); what a run
    // that ended without its teardown left beside openvpn (DNS, the IPv6 block) goes.
    m_serverSocket->vpnConnector()->takeOverOrTakeBack();
    m_statusPublisher = std::make_unique<StatusPublisher>(m_serverSocket->vpnConnector(),
                                                          platform::standardOutputIsJournal());
    // A session from the start is a sign-in like a client's: the session's state (with the
    // certificates) is asked for at once, and kept for the next run.
    if (LocalStateHolder::exists())
        StatePinger::instance()->sendNow();
    m_sessionKeeper.follow();
}

// Stopping is not an orderly end of the session at the backend. A restart (systemd's, a package
// upgrade) keeps the tunnel and the session for the next run where the tunnel outlives the service;
// any other stop ends the tunnel, takes back what it set up on the machine beside openvpn (its DNS,
// the IPv6 block), so that a stopped service leaves the machine's name lookups as it found them, and
// keeps no session.
void DvDaemon::stop()
{
    const bool restarting = platform::ServiceUnit::ownStopIsRestart();
    if (m_serverSocket)
        m_serverSocket->vpnConnector()->serviceStopping(restarting);
    else
        VpnConnector::takeBackLeftovers(DataStore::instance()->commonFolder().absolutePath());
    if (!restarting)
        m_sessionKeeper.forget();
}

void DvDaemon::init()
{
    platform::Error error;
    if (!platform::openNamedMapping(m_credentialMappingName, CREDENTIAL_MAPPING_CHARS, m_credentialMapping,
                                    error)) {
        logError(QLatin1String(kCouldNotCreateSharedMemory));
        return;
    }
    const Credentials credentials = takeCredentials(m_credentialMapping);
    // The session an earlier run kept comes first; the block is cleared all the same.
    if (LocalStateHolder::exists())
        return;

    if (credentials.clientId.isEmpty() || credentials.userId.isEmpty() || credentials.password.isEmpty()) {
        logInfo(QLatin1String(kNoPassword));
        return;
    }
    LocalStateHolder::create(credentials.userId.toInt(), credentials.clientId.toInt(),
                             QString::fromUtf8(QByteArray::fromBase64(credentials.password.toLatin1())));
    platform::requestStayAwake();
}
