#include "daemon/DvDaemon.h"

#include "channel/ServerSocket.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "platform/EnvironmentSettings.h"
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
    // What a run that ended without its teardown left beside the tunnel (DNS, the IPv6 block) goes.
    VpnConnector::takeBackLeftovers(DataStore::instance()->commonFolder().absolutePath());
    init();
    m_serverSocket = new ServerSocket();
    // Without its client channel the service is of no use to anyone: it ends with a failure, so that
    // the service manager reports the start as failed and its restart policy applies.
    if (!m_serverSocket->isListening()) {
        logError(QLatin1String(kCouldNotListen) + m_serverSocket->listenError());
        failStart(kNoClientChannel);
    }
}

// Stopping is not an orderly end of the session: the tunnel and the backend session stay as they are.
// What the tunnel set up on the machine beside openvpn (its DNS, the IPv6 block) is taken back, so
// that a stopped service leaves the machine's name lookups as it found them.
void DvDaemon::stop()
{
    VpnConnector::takeBackLeftovers(DataStore::instance()->commonFolder().absolutePath());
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

    if (credentials.clientId.isEmpty() || credentials.userId.isEmpty() || credentials.password.isEmpty()) {
        logInfo(QLatin1String(kNoPassword));
        return;
    }
    LocalStateHolder::create(credentials.userId.toInt(), credentials.clientId.toInt(),
                             QString::fromUtf8(QByteArray::fromBase64(credentials.password.toLatin1())));
    platform::requestStayAwake();
}
