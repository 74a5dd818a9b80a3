/*
 * Collects reports from the service's parts into one StatusValues and announces what changed. Each
 * setter or note method passes an edit to change, which compares the named properties before and
 * after it and emits the differences in a single signal.
 */
#include "state/ServiceStatus.h"

namespace {
const char* const kSucceeded = "ok";
const char* const kFailed = "failed";
} // namespace

ServiceStatus* ServiceStatus::instance()
{
    static ServiceStatus* status = new ServiceStatus();
    return status;
}

void ServiceStatus::change(const std::function<void(StatusValues&)>& edit)
{
    const QVariantMap before = properties();
    edit(m_values);
    const QVariantMap after = properties();
    QVariantMap changed;
    // Both maps have the same keys, as they come from one table. The announced flag is not
    // consulted here, so BackendLastRequestAt is included too.
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        if (before.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    if (!changed.isEmpty())
        emit sig_changed(changed);
}

QDateTime ServiceStatus::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

void ServiceStatus::setService(const ServiceInfo& service)
{
    change([&](StatusValues& values) { values.service = service; });
}

void ServiceStatus::setSession(const SessionInfo& session)
{
    change([&](StatusValues& values) { values.session = session; });
}

void ServiceStatus::setTunnel(const TunnelInfo& tunnel)
{
    change([&](StatusValues& values) { values.tunnel = tunnel; });
}

void ServiceStatus::setDns(const DnsInfo& dns)
{
    change([&](StatusValues& values) { values.dns = dns; });
}

void ServiceStatus::noteStatusRequest(bool succeeded, const QString& failureReason)
{
    // Read once, so that lastRequestAt and a new failingSince hold the same instant.
    const QDateTime at = now();
    change([&](StatusValues& values) {
        BackendInfo& backend = values.backend;
        backend.lastRequestAt = at;
        if (succeeded) {
            backend.lastOutcome = QLatin1String(kSucceeded);
            backend.failingSince = QDateTime();
            backend.failureReason.clear();
            return;
        }
        backend.lastOutcome = QLatin1String(kFailed);
        // Only the first failure of a run sets the time. Failures at 10:00 and 10:05 leave 10:00,
        // with the reason of the second; a success clears both.
        if (!backend.failingSince.isValid())
            backend.failingSince = at;
        backend.failureReason = failureReason;
    });
}

void ServiceStatus::setHeldUpdate(const QString& version, const QDateTime& dueAt)
{
    change([&](StatusValues& values) {
        values.update.version = version;
        // Without a version there is nothing due, so a passed time is discarded.
        values.update.dueAt = version.isEmpty() ? QDateTime() : dueAt;
    });
}

void ServiceStatus::noteUpdateResult(const QString& result)
{
    const QDateTime at = now();
    change([&](StatusValues& values) {
        values.update.lastResult = result;
        values.update.lastResultAt = at;
    });
}
