#pragma once

#include "log/Clock.h"
#include "state/StatusValues.h"

#include <QObject>
#include <QVariantMap>

#include <functional>

// The service's status as others read it (on the system bus, through `dvctl status`). The parts of
// the service report into it when their own state changes: the session holder, the tunnel's glue,
// the status requests, the updater. Nothing here polls or runs a timer; a report that changes no
// value announces nothing.
class ServiceStatus : public QObject
{
    Q_OBJECT
public:
    // The process's status, made on first use and never destroyed.
    static ServiceStatus* instance();

    ServiceStatus() = default;

    const StatusValues& values() const { return m_values; }
    // Every value by its name (statusProperties()).
    QVariantMap properties() const { return statusPropertyMap(m_values); }

    void setService(const ServiceInfo& service);
    void setSession(const SessionInfo& session);
    void setTunnel(const TunnelInfo& tunnel);
    void setDns(const DnsInfo& dns);
    // How a status request ended; `failureReason` says why one failed.
    void noteStatusRequest(bool succeeded, const QString& failureReason);
    // The update the updater holds (an empty version: none), and what it did last.
    void setHeldUpdate(const QString& version, const QDateTime& dueAt);
    void noteUpdateResult(const QString& result);

    // The time source of the times noted here; the system clock when empty.
    void setClock(Clock clock) { m_clock = std::move(clock); }

signals:
    // The values that a report changed, by name, with their new values.
    void sig_changed(const QVariantMap& changed);

private:
    void change(const std::function<void(StatusValues&)>& edit);
    QDateTime now() const;

    StatusValues m_values;
    Clock m_clock;
};
