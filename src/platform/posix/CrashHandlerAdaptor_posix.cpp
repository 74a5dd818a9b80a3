#include "platform/CrashHandlerAdaptor.h"

#include "log/Logger.h"

#include "client/linux/handler/exception_handler.h"
#include "client/linux/handler/minidump_descriptor.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace platform {

namespace {
// How long a crashed thread waits for the reporting thread. The upload itself gives up after 30 s;
// this bound only ends a report that hangs for another reason, so that the process still dies.
const int kReportWaitMs = 90000;
const char kReportedByte = 1;
const char kNotReportedByte = 0;
const char* const kPipeFailed =
    "CrashHandlerAdaptor::install - cannot create the reporting pipes. ERROR CODE: ";

CrashHandlerAdaptor* s_installed = nullptr;

long elapsedMs(const timespec& since)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

bool dumpWritten(const google_breakpad::MinidumpDescriptor& descriptor, void* context, bool succeeded);
} // namespace

struct CrashHandlerAdaptor::Private
{
    ProgramCallback callback = nullptr;
    void* context = nullptr;
    // request: crashed thread -> reporting thread; answer: reporting thread -> crashed thread.
    int request[2] = {-1, -1};
    int answer[2] = {-1, -1};
    std::atomic<const char*> dumpPath{nullptr};
    std::thread reporter;
    std::unique_ptr<google_breakpad::ExceptionHandler> handler;

    bool createPipes()
    {
        if (pipe2(request, O_CLOEXEC) == 0 && pipe2(answer, O_CLOEXEC) == 0 &&
            fcntl(answer[0], F_SETFL, O_NONBLOCK) == 0)
            return true;
        const int error = errno;
        for (int* fd : {&request[0], &request[1], &answer[0], &answer[1]}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        errno = error;
        return false;
    }

    void startReporter()
    {
        // The reporting thread takes no asynchronous signals: they stay with the service's own
        // threads. It is blocked before the thread exists, so there is no window.
        sigset_t blocked;
        sigfillset(&blocked);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&blocked, sig);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        reporter = std::thread([this] { runReporter(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // The reporting thread: sleeps until a dump is announced, runs the program callback, answers.
    void runReporter()
    {
        char byte = 0;
        for (;;) {
            const ssize_t n = read(request[0], &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1)
                return; // the adaptor is going away
            QFile dumpFile(QFile::decodeName(dumpPath.load()));
            const char reply = callback(dumpFile, context) ? kReportedByte : kNotReportedByte;
            ssize_t written;
            do {
                written = write(answer[1], &reply, 1);
            } while (written < 0 && errno == EINTR);
        }
    }

    // Runs in the crashed thread, inside the signal handler: only async-signal-safe calls, no
    // allocation, no locks. Wakes the reporting thread and waits for its answer.
    bool reportFromCrashedThread(const char* path)
    {
        if (request[1] < 0)
            return false;
        char byte = 0;
        while (read(answer[0], &byte, 1) == 1) {
            // an answer left over from a report that was given up on
        }
        dumpPath.store(path);
        const char wake = 1;
        ssize_t n;
        do {
            n = write(request[1], &wake, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1)
            return false;

        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            const long left = kReportWaitMs - elapsedMs(start);
            if (left <= 0)
                return false;
            pollfd waitFor{answer[0], POLLIN, 0};
            const int ready = poll(&waitFor, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            n = read(answer[0], &byte, 1);
            if (n == 1)
                return byte == kReportedByte;
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            return false;
        }
    }

    ~Private()
    {
        handler.reset();
        if (request[1] >= 0)
            close(request[1]);
        if (reporter.joinable())
            reporter.join();
        for (int fd : {request[0], answer[0], answer[1]})
            if (fd >= 0)
                close(fd);
    }
};

namespace {
bool dumpWritten(const google_breakpad::MinidumpDescriptor& descriptor, void* context, bool succeeded)
{
    if (!succeeded)
        return false;
    return static_cast<CrashHandlerAdaptor::Private*>(context)->reportFromCrashedThread(descriptor.path());
}
} // namespace

CrashHandlerAdaptor::CrashHandlerAdaptor(const QString& dumpFolder, ProgramCallback callback, void* context)
    : d(std::make_unique<Private>())
{
    d->callback = callback;
    d->context = context;
    if (d->createPipes())
        d->startReporter();
    else
        logError(QLatin1String(kPipeFailed) + QString::number(errno));

    const google_breakpad::MinidumpDescriptor descriptor(QFile::encodeName(dumpFolder).toStdString());
    d->handler = std::make_unique<google_breakpad::ExceptionHandler>(descriptor, nullptr, &dumpWritten,
                                                                     d.get(), true, -1);
}

CrashHandlerAdaptor::~CrashHandlerAdaptor() = default;

void CrashHandlerAdaptor::install(const QString& dumpFolder, ProgramCallback callback, void* context)
{
    CrashHandlerAdaptor* previous = s_installed;
    s_installed = new CrashHandlerAdaptor(dumpFolder, callback, context);
    delete previous;
}

bool CrashHandlerAdaptor::writeDumpNow()
{
    return s_installed && s_installed->d->handler->WriteMinidump();
}

} // namespace platform
