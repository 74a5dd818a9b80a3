/*
 * Turns the first command-line argument into one action: a request to the `ServiceManager`,
 * printed information, or serving in this process. `exec` picks the action, and both "-e" and a
 * launch by the service manager end up in `run`, which builds the application, listens for control
 * requests and calls the subclass's `start` from the event loop. A start that fails is recorded in
 * `m_startFailure` by `failStart`; `run` reads it to withhold the ready notice and to choose the
 * exit code. Without an argument the program asks who launched it, and either serves or tells the
 * manager to start the service.
 */
#include "platform/ServiceHost.h"

#include "platform/ControlRequests.h"
#include "platform/DetachedProcess.h"
#include "platform/EventLoop.h"
#include "platform/ServiceReadiness.h"
#include "platform/TrustedPath.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {
constexpr int kMaxNameLength = 255;

// These texts are printf formats: each "%s" must be matched by an argument at the call, and a
// literal percent sign would have to be doubled.
const char* const kUsage =
    "\n%s -[i|u|e|s|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";
const char* const kCouldNotStart = "The service %s could not start\n";
// Standard error of a service goes to the system's journal.
const char* const kFailedToStart = "The Service failed to start [%s]\n";
const char* const kAlreadyInstalled = "The service %s is already installed\n";
const char* const kInstalled = "The service %s has been installed under: %s\n";
const char* const kCouldNotInstall = "The service %s could not be installed\n";
const char* const kUntrustedFolder = "ERROR: the service is not installed from a safe folder: %s\n";
const char* const kInstallFailure = "ERROR: %s\n";
const char* const kUninstalled = "The service %s has been uninstalled.\n";
const char* const kCouldNotUninstall = "The service %s could not be uninstalled\n";
const char* const kNotInstalled = "The service %s is not installed\n";
const char* const kVersionHeader = "The service\n\t%s\n\t%s\n\n";
const char* const kVersionInstalled = "is %s";
const char* const kVersionRunning = " and %s\n\n";
const char* const kCouldNotExecute = "The service could not be executed.";
const char* const kCouldNotStop = "The service could not be stopped.";
const char* const kNameTooLong = "QtService: 'name' is longer than 255 characters.";
const char* const kNameWithBackslashes = "QtService: 'name' contains backslashes '\\'.";

// Both strings are always passed, and printf ignores arguments the format does not use, so formats
// with one or two "%s" work; a third would read an argument that is not there. Flushing keeps
// pieces of output in order with text written to the other stream.
void print(FILE* stream, const char* format, const QString& first, const QString& second = QString())
{
    std::fprintf(stream, format, first.toLocal8Bit().constData(), second.toLocal8Bit().constData());
    std::fflush(stream);
}

// A warning with the system's error text, on standard error.
void warn(const char* text, const QString& errorText)
{
    std::fprintf(stderr, "%s (%s)\n", text, errorText.toLocal8Bit().constData());
    std::fflush(stderr);
}
} // namespace

// The arguments are copied before any QCoreApplication exists, because its constructor may remove
// options it recognises from `argv`. The name is repaired rather than refused: one of 300
// characters keeps its first 255, and each backslash becomes a slash.
ServiceHost::ServiceHost(int argc, char** argv, const QString& name, std::unique_ptr<ServiceManager> manager)
    : m_argc(argc), m_argv(argv), m_name(name), m_manager(std::move(manager))
{
    for (int i = 0; i < argc; ++i)
        m_arguments << QString::fromLocal8Bit(argv[i]);
    if (m_name.size() > kMaxNameLength) {
        std::fprintf(stderr, "%s\n", kNameTooLong);
        m_name.truncate(kMaxNameLength);
    }
    if (m_name.contains(QLatin1Char('\\'))) {
        std::fprintf(stderr, "%s\n", kNameWithBackslashes);
        m_name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
}

ServiceHost::~ServiceHost() = default;

int ServiceHost::exec()
{
    // `value(1)` gives an empty string when there is no argument; like any unknown option, it
    // matches no branch and falls through to `startService`.
    const QString argument = m_arguments.value(1);
    if (argument == QLatin1String("-i") || argument == QLatin1String("-install"))
        return installService();
    if (argument == QLatin1String("-u") || argument == QLatin1String("-uninstall"))
        return uninstallService();
    if (argument == QLatin1String("-v") || argument == QLatin1String("-version"))
        return printVersion();
    if (argument == QLatin1String("-e") || argument == QLatin1String("-exec")) {
        platform::Error error;
        const int exitCode = run(error);
        // `failStart(-1)` also produces -1 but leaves `error` empty, so the text is what shows
        // that there is a system failure to print.
        if (exitCode == -1 && !error.text.isEmpty())
            warn(kCouldNotExecute, error.text);
        return exitCode;
    }
    if (argument == QLatin1String("-t") || argument == QLatin1String("-terminate"))
        return terminateService();
    // Pausing and resuming have no counterpart in the service manager: nothing is sent.
    if (argument == QLatin1String("-p") || argument == QLatin1String("-pause") ||
        argument == QLatin1String("-r") || argument == QLatin1String("-resume"))
        return 0;
    if (argument == QLatin1String("-c") || argument == QLatin1String("-command"))
        return sendCommand();
    if (argument == QLatin1String("-h") || argument == QLatin1String("-help"))
        return printUsage();
    return startService();
}

int ServiceHost::run(platform::Error& error)
{
    platform::chooseEventLoop();
    // QCoreApplication keeps a reference to the argument count, so it is given the member, which
    // outlives it, and not a temporary.
    QCoreApplication application(m_argc, m_argv);
    platform::ControlRequests requests;
    // Listening comes before `start` is queued: when it fails, `run` returns -1 without the
    // subclass having begun any work.
    if (!requests.listen(error))
        return -1;
    // The manager is told first, since `stop` may take time, and the loop ends only after `stop`
    // has returned.
    QObject::connect(&requests, &platform::ControlRequests::sig_stopRequested, &application, [this] {
        platform::notifyServiceStopping();
        stop();
        QCoreApplication::quit();
    });
    QObject::connect(&requests, &platform::ControlRequests::sig_commandReceived, &application,
                     [this](int code) { processCommand(code); });
    m_startFailure = 0;
    // `start` waits for the loop's first turn because QCoreApplication::exit has no effect before
    // the loop runs; a `failStart` made earlier would leave the process serving.
    QTimer::singleShot(0, &application, [this] {
        start();
        // The service manager learns that the service is ready only when it serves.
        if (m_startFailure == 0)
            platform::notifyServiceReady();
    });
    const int exitCode = QCoreApplication::exec();
    // The recorded failure wins over the loop's own result: after `failStart(3)` the process ends
    // with 3 even if a later quit sets the loop's code to 0.
    return m_startFailure != 0 ? m_startFailure : exitCode;
}

// Only marks the loop to end, so `start` carries on after this call and has to return by itself. A
// code of 0 would read as no failure, and the ready notice would still go out.
void ServiceHost::failStart(int exitCode)
{
    m_startFailure = exitCode;
    QCoreApplication::exit(exitCode);
}

// An existing installation is left as it is and counts as success (0); an untrusted location or a
// refusal by the manager gives -1.
int ServiceHost::installService()
{
    if (m_manager->isInstalled()) {
        print(stderr, kAlreadyInstalled, m_name);
        return 0;
    }
    // A password has no meaning for the service manager; the account alone names the user.
    // Without its own path the service cannot be installed: the manager refuses the empty path.
    QString executable;
    platform::currentExecutablePath(executable);
    // The service runs as root: its program, and the updater beside it, must be out of reach of
    // every other user.
    QString reason;
    if (!executable.isEmpty() && !platform::isTrustedPath(executable, platform::TrustedPathRules(), reason)) {
        print(stderr, kCouldNotInstall, m_name);
        print(stderr, kUntrustedFolder, reason);
        return -1;
    }
    platform::Error error;
    // The third argument is the account, empty when none was given: "-i alice" passes "alice".
    if (!m_manager->install(executable, m_description, m_arguments.value(2), error)) {
        print(stderr, kCouldNotInstall, m_name);
        if (!error.text.isEmpty())
            print(stderr, kInstallFailure, error.text);
        return -1;
    }
    print(stdout, kInstalled, m_name, executable);
    return 0;
}

int ServiceHost::uninstallService()
{
    if (!m_manager->isInstalled()) {
        print(stderr, kNotInstalled, m_name);
        return 0;
    }
    platform::Error error;
    if (!m_manager->uninstall(error)) {
        print(stderr, kCouldNotUninstall, m_name);
        return -1;
    }
    print(stdout, kUninstalled, m_name);
    return 0;
}

// The last two pieces join into one sentence, such as "is installed and not running".
int ServiceHost::printVersion()
{
    print(stdout, kVersionHeader, m_name, m_arguments.value(0));
    print(stdout, kVersionInstalled,
          m_manager->isInstalled() ? QStringLiteral("installed") : QStringLiteral("not installed"));
    print(stdout, kVersionRunning,
          m_manager->isRunning() ? QStringLiteral("running") : QStringLiteral("not running"));
    return 0;
}

// Every path returns 0, so a script cannot tell from the exit code whether the service stopped;
// problems appear only as warnings on standard error.
int ServiceHost::terminateService()
{
    platform::Error error;
    if (!m_manager->isInstalled()) {
        warn(kCouldNotStop, QStringLiteral("the service is not installed"));
        return 0;
    }
    if (!m_manager->requestStop(error)) {
        warn(kCouldNotStop, error.text);
        return 0;
    }
    // The first check is immediate and a pause precedes each later one, so 10 checks sleep 9 times
    // 200 ms, 1.8 s at most, besides the time the checks themselves take.
    for (int check = 0; check < kStopChecks; ++check) {
        if (check > 0)
            QThread::msleep(kStopCheckIntervalMs);
        if (!m_manager->isRunning())
            return 0;
    }
    warn(kCouldNotStop, QStringLiteral("the service is still running"));
    return 0;
}

int ServiceHost::sendCommand()
{
    // A missing or non-numeric code converts to 0, which is in range and is sent as command 0.
    // Codes such as -1 or 128 send nothing, and the exit code is 0 either way.
    const int code = m_arguments.value(2).toInt();
    if (code >= 0 && code <= 127)
        m_manager->sendCommand(code);
    return 0;
}

int ServiceHost::printUsage()
{
    print(stdout, kUsage, m_arguments.value(0));
    return 0;
}

// The same call without arguments has two roles: launched by the service manager, the process
// becomes the service; launched from elsewhere, it only asks the manager to start it.
int ServiceHost::startService()
{
    platform::Error error;
    if (m_manager->startedByServiceManager()) {
        // Programs the service hands work to (the updater) must outlive its stop.
        platform::setDetachFromService(true);
        const int exitCode = run(error);
        // Only a failure with a text, from before the loop ran, becomes -4; a code given to
        // `failStart` is returned unchanged.
        if (exitCode == -1 && !error.text.isEmpty()) {
            print(stderr, kFailedToStart, error.text);
            print(stderr, kCouldNotStart, m_name);
            return -4;
        }
        // A service that could not serve ends with a failure, so that the manager's restart
        // policy applies.
        return exitCode;
    }
    // Returns once the service is ready (it says so itself) or its start has failed.
    if (!m_manager->start(error)) {
        print(stderr, kCouldNotStart, m_name);
        if (!error.text.isEmpty())
            std::fprintf(stderr, "%s\n", error.text.toLocal8Bit().constData());
        std::fflush(stderr);
        return -4;
    }
    return 0;
}
