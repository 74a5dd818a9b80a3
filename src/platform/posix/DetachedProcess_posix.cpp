#include "platform/DetachedProcess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {
bool s_detachFromService = false;
// systemd-run, where Debian and others install it; exec'd by path (execvp is not async-signal-safe).
const char* const kSystemdRun[] = {"/usr/bin/systemd-run", "/bin/systemd-run"};

// Only async-signal-safe calls between fork and exec: the parent has other threads.
[[noreturn]] void reportAndExit(int fd, int error)
{
    ssize_t ignored = ::write(fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

int readChildError(int fd)
{
    int error = 0;
    ssize_t n;
    do {
        n = ::read(fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}
} // namespace

QString executableSuffix()
{
    return QString();
}

bool setEnvironmentVariable(const char* name, const QByteArray& value, Error& error)
{
    if (::setenv(name, value.constData(), 1) == 0)
        return true;
    error = Error::last();
    return false;
}

void setDetachFromService(bool detach)
{
    s_detachFromService = detach;
}

namespace {
// 0 once the program runs, else the system error code of the step that failed.
int startDetached(const QString& program)
{
    const QByteArray path = QFile::encodeName(program);
    char* const argv[] = {const_cast<char*>(path.constData()), nullptr};
    // systemd-run moves itself into a new scope unit and then executes the program in place, so the
    // program keeps every inherited descriptor and the environment. The device policy belongs to the
    // control group that the program leaves: the scope is given the service's (pseudo devices only).
    char* const scopeArgv[] = {const_cast<char*>("systemd-run"),
                               const_cast<char*>("--scope"),
                               const_cast<char*>("--quiet"),
                               const_cast<char*>("--collect"),
                               const_cast<char*>("--description=Dravik updater"),
                               const_cast<char*>("--property=DevicePolicy=closed"),
                               const_cast<char*>("--"),
                               const_cast<char*>(path.constData()),
                               nullptr};
    // systemd-run reports a program it cannot execute only on its standard error: look first.
    if (s_detachFromService && ::access(path.constData(), X_OK) != 0)
        return errno;

    // The write end closes on exec: a successful start reads nothing; a failure reads its errno.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return errno;

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        return error;
    }
    if (intermediate == 0) {
        ::close(status[0]);
        if (::setsid() < 0)
            reportAndExit(status[1], errno);
        // Forking again leaves the program without a parent to wait for it and unable to take a
        // controlling terminal.
        const pid_t program = ::fork();
        if (program < 0)
            reportAndExit(status[1], errno);
        if (program > 0)
            ::_exit(0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaults, nullptr);
        if (s_detachFromService) {
            for (const char* systemdRun : kSystemdRun)
                ::execv(systemdRun, scopeArgv);
        } else {
            ::execv(argv[0], argv);
        }
        reportAndExit(status[1], errno);
    }

    ::close(status[1]);
    int waitStatus = 0;
    while (::waitpid(intermediate, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    const int error = readChildError(status[0]);
    ::close(status[0]);
    return error;
}
} // namespace

bool startDetachedProcess(const QString& program, Error& error)
{
    const int code = startDetached(program);
    if (code == 0)
        return true;
    error = Error::fromCode(code);
    return false;
}

} // namespace platform
