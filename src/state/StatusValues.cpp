/*
 * Maps the plain status values to named variants through one table, and converts times to and from
 * the form the status carries. statusPropertyMap runs each entry's read function on the given
 * values, and ServiceStatus compares such maps to find changes. A new value therefore needs a row
 * in the table to be readable by name and to be noticed when it changes.
 */
#include "state/StatusValues.h"

namespace {
// Wraps the number from statusTime, so the variant holds a qulonglong and not a QDateTime.
QVariant time(const QDateTime& value)
{
    return QVariant::fromValue(statusTime(value));
}

// Clamps before the conversion to unsigned: -1 gives 0, where a bare cast would wrap to a huge
// number.
QVariant count(int value)
{
    return QVariant::fromValue(uint(qMax(0, value)));
}

// Names must be unique, since a repeated one would overwrite the earlier entry in the map. The row
// order is what statusProperties() hands out. The lambdas must not capture, because read is a
// plain function pointer. UserId and ClientId stay signed, as -1 stands for nobody signed in.
const QVector<StatusProperty> kProperties = {
    {"TunnelState", "tunnel", "state", true, [](const StatusValues& v) { return QVariant(v.tunnel.state); }},
    {"TunnelReason", "tunnel", "reason", true,
     [](const StatusValues& v) { return QVariant(v.tunnel.reason); }},
    {"TunnelServer", "tunnel", "server", true,
     [](const StatusValues& v) { return QVariant(v.tunnel.server); }},
    {"TunnelDevice", "tunnel", "device", true,
     [](const StatusValues& v) { return QVariant(v.tunnel.device); }},
    {"TunnelAddresses", "tunnel", "addresses", true,
     [](const StatusValues& v) { return QVariant(v.tunnel.addresses); }},
    {"TunnelConnectedSince", "tunnel", "connected_since", true,
     [](const StatusValues& v) { return time(v.tunnel.connectedSince); }},
    {"TunnelOpenvpnRestarts", "tunnel", "openvpn_restarts", true,
     [](const StatusValues& v) { return count(v.tunnel.openvpnRestarts); }},
    {"TunnelNetworkRestarts", "tunnel", "network_restarts", true,
     [](const StatusValues& v) { return count(v.tunnel.networkRestarts); }},
    {"TunnelResumeRestarts", "tunnel", "resume_restarts", true,
     [](const StatusValues& v) { return count(v.tunnel.resumeRestarts); }},
    {"DnsWay", "dns", "way", true, [](const StatusValues& v) { return QVariant(v.dns.way); }},
    {"DnsServers", "dns", "servers", true, [](const StatusValues& v) { return QVariant(v.dns.servers); }},
    {"DnsDomains", "dns", "domains", true, [](const StatusValues& v) { return QVariant(v.dns.domains); }},
    {"DnsDefaultRoute", "dns", "default_route", true,
     [](const StatusValues& v) { return QVariant(v.dns.defaultRoute); }},
    {"Ipv6Blocked", "dns", "ipv6_blocked", true,
     [](const StatusValues& v) { return QVariant(v.dns.ipv6Blocked); }},
    {"SignedIn", "session", "signed_in", true,
     [](const StatusValues& v) { return QVariant(v.session.signedIn); }},
    {"UserId", "session", "user_id", true, [](const StatusValues& v) { return QVariant(v.session.userId); }},
    {"ClientId", "session", "client_id", true,
     [](const StatusValues& v) { return QVariant(v.session.clientId); }},
    {"BackendLastRequestAt", "backend", "last_request_at", false,
     [](const StatusValues& v) { return time(v.backend.lastRequestAt); }},
    {"BackendLastOutcome", "backend", "last_outcome", true,
     [](const StatusValues& v) { return QVariant(v.backend.lastOutcome); }},
    {"BackendFailingSince", "backend", "failing_since", true,
     [](const StatusValues& v) { return time(v.backend.failingSince); }},
    {"BackendFailureReason", "backend", "failure_reason", true,
     [](const StatusValues& v) { return QVariant(v.backend.failureReason); }},
    {"UpdateVersion", "update", "version", true,
     [](const StatusValues& v) { return QVariant(v.update.version); }},
    {"UpdateDueAt", "update", "due_at", true, [](const StatusValues& v) { return time(v.update.dueAt); }},
    {"UpdateLastResult", "update", "last_result", true,
     [](const StatusValues& v) { return QVariant(v.update.lastResult); }},
    {"UpdateLastResultAt", "update", "last_result_at", true,
     [](const StatusValues& v) { return time(v.update.lastResultAt); }},
    {"Version", "service", "version", true,
     [](const StatusValues& v) { return QVariant(v.service.version); }},
    {"StartedAt", "service", "started_at", true,
     [](const StatusValues& v) { return time(v.service.startedAt); }},
    {"SilentUpdate", "service", "silent_update", true,
     [](const StatusValues& v) { return QVariant(v.service.silentUpdate); }},
};
} // namespace

const QVector<StatusProperty>& statusProperties()
{
    return kProperties;
}

// QVariantMap sorts by name, so the table's order is lost here; code that needs it must go through
// statusProperties().
QVariantMap statusPropertyMap(const StatusValues& values)
{
    QVariantMap map;
    for (const StatusProperty& property : kProperties)
        map.insert(QLatin1String(property.name), property.read(values));
    return map;
}

qulonglong statusTime(const QDateTime& time)
{
    if (!time.isValid())
        return 0;
    // Milliseconds become microseconds: 1500 gives 1500000. Times before the epoch are raised to 0
    // first, since a negative value would wrap in the unsigned type. They, and the epoch itself,
    // thus look the same as an invalid time.
    return qulonglong(qMax<qint64>(0, time.toMSecsSinceEpoch())) * 1000;
}

// Reverses statusTime, with 0 giving an invalid time again. The division drops anything below a
// millisecond, so 1500999 becomes 1500 ms; values made by statusTime are multiples of 1000 and
// lose nothing.
QDateTime fromStatusTime(qulonglong microseconds)
{
    if (microseconds == 0)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(qint64(microseconds / 1000), Qt::UTC);
}
