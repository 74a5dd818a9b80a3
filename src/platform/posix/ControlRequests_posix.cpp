/*
 * Turns SIGTERM, SIGINT and a queued real-time signal into Qt signals. The handler only writes one
 * int into a pipe; a socket notifier then wakes the event loop, where on_activated drains the pipe
 * and emits outside signal context. The pipe and the saved signal actions are process-wide, so one
 * listener at a time can be active. sendControlCode is the sending side and picks the same signal
 * number.
 */
#include "platform/ControlRequests.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kStopMessage = -1;
constexpr int kHighestCode = 127;

int s_pipe[2] = {-1, -1};
int s_controlSignal = 0;
struct sigaction s_previous[3];
const int kStopSignals[2] = {SIGTERM, SIGINT};

// Control codes travel as the value of a queued real-time signal.
int controlSignal()
{
    return SIGRTMIN;
}

void onSignal(int signalNumber, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    int message = kStopMessage;
    if (signalNumber == s_controlSignal) {
        // A plain kill() with this signal carries no value and is dropped. So is a value outside
        // 0..127: a queued -1 would otherwise pass for kStopMessage.
        if (!info || info->si_code != SI_QUEUE || info->si_value.sival_int < 0 ||
            info->si_value.sival_int > kHighestCode) {
            errno = savedErrno;
            return;
        }
        message = info->si_value.sival_int;
    }
    if (::write(s_pipe[1], &message, sizeof message) < 0) {
        // The pipe is full of unread requests; this one adds nothing.
    }
    errno = savedErrno;
}
} // namespace

ControlRequests::ControlRequests(QObject* parent) : QObject(parent) {}

ControlRequests::~ControlRequests()
{
    if (!m_listening)
        return;
    // The old actions come back before the pipe closes, so that a late signal cannot write to a
    // closed or reused descriptor.
    for (int i = 0; i < 2; ++i)
        ::sigaction(kStopSignals[i], &s_previous[i], nullptr);
    ::sigaction(s_controlSignal, &s_previous[2], nullptr);
    delete m_notifier;
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = s_pipe[1] = -1;
}

bool ControlRequests::listen(Error& error)
{
    if (m_listening)
        return true;
    if (s_pipe[0] != -1) {
        error = Error::message(QStringLiteral("another listener is active"));
        return false;
    }
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the read loop in
    // on_activated ends once the pipe is empty.
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = Error::last();
        return false;
    }
    s_controlSignal = controlSignal();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    const int signalNumbers[3] = {kStopSignals[0], kStopSignals[1], s_controlSignal};
    // The control signal's old action lands in s_previous[2], where the destructor expects it. If
    // installing it fails (i = 2), SIGTERM and SIGINT are put back.
    for (int i = 0; i < 3; ++i) {
        if (::sigaction(signalNumbers[i], &action, &s_previous[i]) != 0) {
            error = Error::last();
            for (int j = 0; j < i; ++j)
                ::sigaction(signalNumbers[j], &s_previous[j], nullptr);
            ::close(s_pipe[0]);
            ::close(s_pipe[1]);
            s_pipe[0] = s_pipe[1] = -1;
            return false;
        }
    }
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &ControlRequests::on_activated);
    m_listening = true;
    return true;
}

void ControlRequests::on_activated()
{
    int message = 0;
    // One activation may cover several signals: 5, 7 and -1 in the pipe give two commands, then a
    // stop.
    while (::read(s_pipe[0], &message, sizeof message) == ssize_t(sizeof message)) {
        if (message == kStopMessage)
            emit sig_stopRequested();
        else
            emit sig_commandReceived(message);
    }
}

bool sendControlCode(qint64 pid, int code)
{
    if (pid <= 0 || code < 0 || code > kHighestCode)
        return false;
    union sigval value;
    value.sival_int = code;
    // True means the signal was queued, not that the receiver has acted on it.
    return ::sigqueue(pid_t(pid), controlSignal(), value) == 0;
}

} // namespace platform
