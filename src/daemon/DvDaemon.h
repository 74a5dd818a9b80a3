#pragma once

#include "daemon/SessionKeeper.h"
#include "platform/ServiceHost.h"
#include "platform/SharedMapping.h"

#include <QString>

#include <memory>

class ServerSocket;
class StatusPublisher;

// The service "DravikDaemon": started by the service manager (or with "-e" in the console) it starts
// logging, takes the user's credentials from the shared-memory block and serves the client channel.
class DvDaemon : public ServiceHost
{
public:
    static const char* const kServiceName;
    static const char* const kServiceDescription;
    static const char* const kApplicationName;

    // The system's service manager and the credential mapping "DravikSharedMemory".
    DvDaemon(int argc, char** argv);
    DvDaemon(int argc, char** argv, std::unique_ptr<ServiceManager> manager,
             const QString& credentialMappingName);
    ~DvDaemon() override;

protected:
    void start() override;
    void stop() override;

    // Reads the credential block; when it is complete, creates the LocalStateHolder and asks the
    // system to stay awake.
    void init();

private:
    ServerSocket* m_serverSocket = nullptr;
    SessionKeeper m_sessionKeeper;
    // The status on the system bus; it goes before the client channel, whose tunnel it reads.
    std::unique_ptr<StatusPublisher> m_statusPublisher;
    QString m_credentialMappingName;
    // The named mapping stays open while the service runs.
    platform::MappingHandle m_credentialMapping;
};
