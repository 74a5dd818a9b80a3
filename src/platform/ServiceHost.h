#pragma once

#include "platform/ServiceManager.h"

#include <QString>
#include <QStringList>

#include <memory>

// Runs a program as a service of the system's service manager and as its own installer and
// controller: `exec` interprets the first command-line argument, and when the program serves it
// creates the QCoreApplication, calls `start` from within its event loop and turns the stop request
// into `stop` and the end of the loop.
class ServiceHost
{
public:
    ServiceHost(int argc, char** argv, const QString& name, std::unique_ptr<ServiceManager> manager);
    virtual ~ServiceHost();

    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    QString serviceName() const { return m_name; }
    QString serviceDescription() const { return m_description; }
    void setServiceDescription(const QString& description) { m_description = description; }

    // The command-line dispatch; returns the process's exit code.
    int exec();

    // How often and how far apart "-t" checks whether the service has stopped.
    static constexpr int kStopChecks = 10;
    static constexpr int kStopCheckIntervalMs = 200;

protected:
    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code) }

    ServiceManager* serviceManager() const { return m_manager.get(); }

    // Called from `start` when the service cannot serve: the event loop ends and the program exits
    // with `exitCode` (not 0), and the service manager is never told that the service is ready.
    void failStart(int exitCode);

private:
    // Serves: the event loop with `start` and the stop request. -1 when it cannot run.
    int run(platform::Error& error);
    int installService();
    int uninstallService();
    int printVersion();
    int terminateService();
    int sendCommand();
    int printUsage();
    int startService();

    int m_argc;
    char** m_argv;
    QStringList m_arguments;
    QString m_name;
    QString m_description;
    std::unique_ptr<ServiceManager> m_manager;
    int m_startFailure = 0;
};
