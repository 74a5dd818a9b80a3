#pragma once

#include "vpn/OpenVpnProcess.h"

#include <QString>
#include <QStringList>

#include <memory>

// Where openvpn runs, chosen once at start: as a child of the service (its life ends with the
// service's), or, where systemd runs the service, as a service unit of its own that the service
// starts over systemd's bus and that outlives the service's restarts.
class OpenVpnLauncher
{
public:
    virtual ~OpenVpnLauncher() = default;

    // Whether a tunnel started here outlives the service, so that the next run of the service may
    // find it and take it over.
    virtual bool tunnelOutlivesService() const = 0;
    // A new, not yet started run, owned by `parent`.
    virtual OpenVpnProcess* create(QObject* parent) = 0;
    // The tunnels of earlier runs that still run, by name; none where tunnels end with the service.
    virtual QStringList runningTunnels() = 0;
    // Takes over a running tunnel found by runningTunnels(), owned by `parent`; null with `error` when
    // it is gone.
    virtual OpenVpnProcess* adopt(const QString& name, QObject* parent, QString& error) = 0;
    // Ends a running tunnel that is not taken over; false with `error`.
    virtual bool end(const QString& name, QString& error) = 0;
};

// The launcher of this run of the service: service units where systemd runs the service and answers
// on the system bus, children otherwise (the console, tests, a machine without systemd).
std::unique_ptr<OpenVpnLauncher> chooseOpenVpnLauncher();
// Children always.
std::unique_ptr<OpenVpnLauncher> childOpenVpnLauncher();
