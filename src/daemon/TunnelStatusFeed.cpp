#include "daemon/TunnelStatusFeed.h"

#include "log/Logger.h"
#include "platform/Journal.h"
#include "state/ServiceStatus.h"
#include "vpn/VpnConnector.h"

namespace {
const char* const kTunnelEntry = "TunnelStatusFeed: tunnel %1";
const char* const kDnsApplied = "TunnelStatusFeed: the tunnel's DNS (%1) in effect through %2";
const char* const kDnsNone = "TunnelStatusFeed: no tunnel DNS in effect";
const char* const kJournalRefused = "TunnelStatusFeed: the journal took no entry: %1";
// syslog's "informational".
const int kInfoPriority = 6;

QString wayOf(platform::TunnelDns::Method method)
{
    switch (method) {
    case platform::TunnelDns::Method::Resolved:
        return QStringLiteral("systemd-resolved");
    case platform::TunnelDns::Method::Resolvconf:
        return QStringLiteral("resolvconf");
    case platform::TunnelDns::Method::ResolvConfFile:
        return QStringLiteral("resolv.conf");
    case platform::TunnelDns::Method::None:
        break;
    }
    return QStringLiteral("none");
}

void addField(QList<platform::JournalField>& fields, const char* name, const QString& value)
{
    if (!value.isEmpty())
        fields.append({QByteArray(name), value});
}

void send(const QString& message, const QList<platform::JournalField>& fields)
{
    platform::Error error;
    if (!platform::sendJournalEntry(kInfoPriority, message, fields, error))
        logError(QString::fromLatin1(kJournalRefused).arg(error.text));
}
} // namespace

TunnelStatusFeed::TunnelStatusFeed(const VpnConnector* connector, ServiceStatus* status, bool journal,
                                   QObject* parent)
    : QObject(parent), m_connector(connector), m_status(status), m_journal(journal)
{
    connect(connector, &VpnConnector::sig_tunnelStateChanged, this, &TunnelStatusFeed::on_tunnelChanged);
    connect(connector, &VpnConnector::sig_tunnelSetupChanged, this, &TunnelStatusFeed::on_tunnelChanged);
    on_tunnelChanged();
}

TunnelInfo TunnelStatusFeed::tunnelOf(const VpnConnector& connector)
{
    TunnelInfo tunnel;
    tunnel.state = QLatin1String(tunnelStateName(connector.tunnelState()));
    tunnel.reason = connector.tunnelReason();
    tunnel.server = connector.server();
    if (connector.tunnelState() == TunnelState::Connected) {
        tunnel.device = connector.pushedOptions().device;
        if (!connector.tunnelLocalAddress().isEmpty())
            tunnel.addresses << connector.tunnelLocalAddress();
        tunnel.connectedSince = connector.connectedSince();
    }
    const VpnConnector::Restarts restarts = connector.restartsSinceConnect();
    tunnel.openvpnRestarts = restarts.openvpn;
    tunnel.networkRestarts = restarts.networkChanges;
    tunnel.resumeRestarts = restarts.resumes;
    return tunnel;
}

DnsInfo TunnelStatusFeed::dnsOf(const VpnConnector& connector)
{
    DnsInfo dns;
    const platform::TunnelDns::Method method = connector.dnsMethod();
    dns.way = wayOf(method);
    if (method != platform::TunnelDns::Method::None) {
        const PushedOptions& pushed = connector.pushedOptions();
        for (const QHostAddress& server : pushed.dnsServers)
            dns.servers << server.toString();
        dns.domains = pushed.domains;
        dns.defaultRoute = pushed.redirectsGateway;
    }
    dns.ipv6Blocked = connector.blocksIpv6();
    return dns;
}

void TunnelStatusFeed::on_tunnelChanged()
{
    const TunnelInfo tunnel = tunnelOf(*m_connector);
    const DnsInfo dns = dnsOf(*m_connector);
    const StatusValues& before = m_status->values();
    const bool stateChanged = tunnel.state != before.tunnel.state || tunnel.reason != before.tunnel.reason ||
                              tunnel.addresses != before.tunnel.addresses;
    const bool dnsChanged = dns.way != before.dns.way || dns.servers != before.dns.servers ||
                            dns.domains != before.dns.domains || dns.defaultRoute != before.dns.defaultRoute;
    m_status->setTunnel(tunnel);
    m_status->setDns(dns);
    if (!m_journal)
        return;
    if (stateChanged)
        journalTunnel(tunnel);
    if (dnsChanged)
        journalDns(tunnel, dns);
}

void TunnelStatusFeed::journalTunnel(const TunnelInfo& tunnel) const
{
    QString text = tunnel.state;
    if (!tunnel.reason.isEmpty())
        text += QStringLiteral(" (") + tunnel.reason + QLatin1Char(')');
    if (!tunnel.server.isEmpty())
        text += QStringLiteral(" to ") + tunnel.server;
    if (!tunnel.addresses.isEmpty())
        text += QStringLiteral(", local address ") + tunnel.addresses.join(QStringLiteral(", "));
    QList<platform::JournalField> fields;
    addField(fields, "DRAVIK_TUNNEL_STATE", tunnel.state);
    addField(fields, "DRAVIK_TUNNEL_REASON", tunnel.reason);
    addField(fields, "DRAVIK_SERVER", tunnel.server);
    addField(fields, "DRAVIK_TUNNEL_DEVICE", tunnel.device);
    addField(fields, "DRAVIK_TUNNEL_ADDRESS", tunnel.addresses.join(QLatin1Char(' ')));
    send(QString::fromLatin1(kTunnelEntry).arg(text), fields);
}

void TunnelStatusFeed::journalDns(const TunnelInfo& tunnel, const DnsInfo& dns) const
{
    QStringList parts{dns.servers.join(QStringLiteral(", "))};
    if (!dns.domains.isEmpty())
        parts << dns.domains.join(QStringLiteral(", "));
    if (dns.defaultRoute)
        parts << QStringLiteral("every name");
    QList<platform::JournalField> fields;
    addField(fields, "DRAVIK_DNS_WAY", dns.way);
    addField(fields, "DRAVIK_DNS_SERVERS", dns.servers.join(QLatin1Char(' ')));
    addField(fields, "DRAVIK_DNS_DOMAINS", dns.domains.join(QLatin1Char(' ')));
    addField(fields, "DRAVIK_DNS_DEFAULT_ROUTE",
             dns.defaultRoute ? QStringLiteral("yes") : QStringLiteral("no"));
    addField(fields, "DRAVIK_SERVER", tunnel.server);
    const QString message =
        dns.way == QLatin1String("none")
            ? QLatin1String(kDnsNone)
            : QString::fromLatin1(kDnsApplied).arg(parts.join(QStringLiteral("; ")), dns.way);
    send(message, fields);
}
