/*
 * Ties a repeating timer to a subclass's ping() and turns the request's outcome signals into log
 * lines. The m_failing flag holds the last known state, so a log line is written when that state
 * flips.
 */
#include "backend/AbstractPinger.h"

#include "log/Logger.h"

namespace {
const char* const kBackendFailed = "%1: backend request failed: %2";
const char* const kBackendBack = "%1: backend request succeeded again";
} // namespace

AbstractPinger::AbstractPinger() : m_timer(std::make_unique<QTimer>())
{
    connect(m_timer.get(), &QTimer::timeout, this, &AbstractPinger::on_timerTick);
}

AbstractPinger::~AbstractPinger() = default;

void AbstractPinger::start()
{
    // An override of 0 or less falls back to interval(). The period is read here, so a changed
    // override takes effect at the next start().
    m_timer->setInterval(m_intervalOverrideMs > 0 ? m_intervalOverrideMs : interval());
    m_timer->start();
    m_running = true;
}

void AbstractPinger::stop()
{
    m_timer->stop();
    m_running = false;
}

void AbstractPinger::on_timerTick()
{
    ping();
}

void AbstractPinger::setRequest(std::unique_ptr<Request> request, const char* name)
{
    m_request = std::move(request);
    // The pointer is kept, not the text, so the text must live as long as the pinger.
    m_name = name;
    connect(m_request.get(), &Request::sig_RequestSucceeded, this, &AbstractPinger::on_requestSucceeded);
    connect(m_request.get(), &Request::sig_RequestFailed, this, &AbstractPinger::on_requestFailed);
}

void AbstractPinger::on_requestSucceeded()
{
    if (!m_failing)
        return;
    m_failing = false;
    logInfo(QString::fromLatin1(kBackendBack).arg(QLatin1String(m_name)));
}

void AbstractPinger::on_requestFailed()
{
    if (m_failing)
        return;
    m_failing = true;
    // One arg() call fills both places, so a "%1" inside the failure reason is not taken for a
    // placeholder.
    logError(QString::fromLatin1(kBackendFailed).arg(QLatin1String(m_name), m_request->failureReason()));
}
