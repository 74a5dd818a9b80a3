#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

// What the service is doing, as people and programs outside it see it: plain values in six groups.
// Each group is reported whole by the part of the service that knows it; ServiceStatus keeps them.

struct ServiceInfo
{
    QString version;
    QDateTime startedAt;
    bool silentUpdate = false;
};

struct SessionInfo
{
    bool signedIn = false;
    // -1 while nobody is signed in.
    int userId = -1;
    int clientId = -1;
};

struct TunnelInfo
{
    // openvpn's name of the state as the connector knows it ("CONNECTED", "RECONNECTING", ...;
    // "STOPPED" while no openvpn runs), and the reason of the last change.
    QString state = QStringLiteral("STOPPED");
    QString reason;
    // The VPN server of the tunnel as wanted; empty while none is.
    QString server;
    // The tunnel device and its local addresses while the tunnel is connected.
    QString device;
    QStringList addresses;
    // When it last became CONNECTED; invalid while it is not connected.
    QDateTime connectedSince;
    // Restarts since the connect: openvpn's own, fresh starts for network changes and for resumes.
    int openvpnRestarts = 0;
    int networkRestarts = 0;
    int resumeRestarts = 0;
};

struct DnsInfo
{
    // How the tunnel's DNS is in effect: "systemd-resolved", "resolvconf", "resolv.conf" or "none".
    QString way = QStringLiteral("none");
    QStringList servers;
    QStringList domains;
    // Every name goes through the tunnel's servers, not only those under its domains.
    bool defaultRoute = false;
    // IPv6 is kept from the local network while the tunnel is up.
    bool ipv6Blocked = false;
};

struct BackendInfo
{
    // The last status request: when it ended, and "ok" or "failed" ("" before the first one).
    QDateTime lastRequestAt;
    QString lastOutcome;
    // The first failure since the last success (invalid while requests succeed), and the reason of
    // the latest one as the HTTP library gave it.
    QDateTime failingSince;
    QString failureReason;
};

struct UpdateInfo
{
    // The version the updater holds on offer ("" when none), and when it is due (invalid: at once).
    QString version;
    QDateTime dueAt;
    // What the updater did last with it, and when.
    QString lastResult;
    QDateTime lastResultAt;
};

struct StatusValues
{
    ServiceInfo service;
    SessionInfo session;
    TunnelInfo tunnel;
    DnsInfo dns;
    BackendInfo backend;
    UpdateInfo update;
};

// One value as others read it: its name on the system bus, its group and key in `dvctl status
// --json`, whether a change of it is announced (the time of the last status request changes with
// every poll and is only read), and how it is taken from the values. A value is a string, a bool,
// an int, an unsigned int, a string list or a time (microseconds since the epoch, UTC, 0 for none).
struct StatusProperty
{
    const char* name;
    const char* group;
    const char* key;
    bool announced;
    QVariant (*read)(const StatusValues& values);
};

// Every value, in the order `dvctl status --json` lists them.
const QVector<StatusProperty>& statusProperties();
// The values by name, as statusProperties() reads them.
QVariantMap statusPropertyMap(const StatusValues& values);

// A time as the status carries it: microseconds since the epoch, 0 for an invalid time.
qulonglong statusTime(const QDateTime& time);
QDateTime fromStatusTime(qulonglong microseconds);
