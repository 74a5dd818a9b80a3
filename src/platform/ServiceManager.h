#pragma once

#include "platform/Error.h"

#include <QString>

#include <memory>

// The operating system's service manager as the service's own command line uses it: install and
// remove the service, ask about it, start and stop it, send it a control code. A failure that has
// a reason fills `error` (the manager's message; see platform/Error.h).
class ServiceManager
{
public:
    virtual ~ServiceManager() = default;

    virtual bool isInstalled() = 0;
    virtual bool isRunning() = 0;
    // Registers the service (start on demand) with `executablePath` as its program. An empty account
    // runs it with the manager's default (privileged) account.
    virtual bool install(const QString& executablePath, const QString& description, const QString& account,
                         platform::Error& error) = 0;
    virtual bool uninstall(platform::Error& error) = 0;
    // Asks the manager to start the installed service; true once the manager has started it.
    virtual bool start(platform::Error& error) = 0;
    // Asks the manager to stop the service; the caller waits for it to stop.
    virtual bool requestStop(platform::Error& error) = 0;
    // Sends control code 0..127 to the running service; false when it is not running.
    virtual bool sendCommand(int code) = 0;
    // Whether this process was started by the service manager (rather than from a console).
    virtual bool startedByServiceManager() const = 0;
};

namespace platform {

// The system's service manager for the service `serviceName`.
std::unique_ptr<ServiceManager> createServiceManager(const QString& serviceName);

// The absolute path of the running executable; false when the system does not say.
bool currentExecutablePath(QString& path);

} // namespace platform
