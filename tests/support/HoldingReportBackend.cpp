/*
 * Records each posted report and then holds its answer until release() sets a flag. The server's
 * handlers and the test's calls share the bodies and that flag under one mutex.
 */
#include "HoldingReportBackend.h"

#include <httplib.h>

#include <chrono>

namespace {
// Long enough for any test; short enough that a forgotten release does not hang the server's end.
constexpr std::chrono::seconds kLongestHold(60);
} // namespace

HoldingReportBackend::HoldingReportBackend()
{
    m_server.server().Post("/api/error_report", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bodies.append(QByteArray::fromStdString(req.body));
        // Waiting gives up the mutex, so more reports can arrive and be counted meanwhile.
        m_changed.wait_for(lock, kLongestHold, [this] { return m_released; });
        res.set_content("{}", "application/json");
    });
}

HoldingReportBackend::~HoldingReportBackend()
{
    // Held handlers use this object's members, so they are let go before it is destroyed.
    release();
    m_server.stop();
}

int HoldingReportBackend::arrived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bodies.size();
}

QList<QByteArray> HoldingReportBackend::bodies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bodies;
}

void HoldingReportBackend::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}
