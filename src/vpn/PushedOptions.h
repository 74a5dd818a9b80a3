#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// What the VPN server pushed that the service applies beside openvpn: the tunnel's DNS servers and
// domains, and whether the default gateway goes through the tunnel. openvpn reports it over the
// management channel as the environment of its up/down event (">UPDOWN:ENV,name=value" lines):
//   foreign_option_N = "dhcp-option DNS 10.208.0.1" | "dhcp-option DOMAIN corp.example"
//                      | "dhcp-option DOMAIN-SEARCH corp.example" (older servers' form)
//   dns_server_N_address_M = "10.208.0.1", dns_search_domain_N = "corp.example" (openvpn 2.6's --dns)
//   dev, redirect_gateway, ifconfig_ipv6_local
// Every value comes from the server and is checked: an address must be a plain IPv4 or IPv6
// literal of a unicast host, a domain a host name of letters, digits and "-" in labels of at most 63
// characters (253 in all). Whatever fails is refused and named in `refused`.
struct PushedOptions
{
    QString device;
    QList<QHostAddress> dnsServers;
    // Domains whose names are looked up through the tunnel's servers (and searched).
    QStringList domains;
    bool redirectsGateway = false;
    bool hasIpv6 = false;
    // One text per refused value ("foreign_option_3: DNS 999.1.1.1"), printable and bounded.
    QStringList refused;

    bool hasDns() const { return !dnsServers.isEmpty(); }
};

// Collects the environment of one up event; call add() for each "name=value" line, in order.
class PushedOptionsReader
{
public:
    void add(const QByteArray& nameValue);
    const PushedOptions& options() const { return m_options; }

private:
    void addDnsServer(const QString& name, const QString& value);
    void addDomain(const QString& name, const QString& value);

    PushedOptions m_options;
};

// A plain IP literal of a unicast host: no host name, no port, no scope, not 0.0.0.0 or a multicast or
// broadcast address.
bool isAcceptableDnsServer(const QString& text, QHostAddress& address);
// A DNS domain name as the check above describes; a trailing dot is allowed and dropped.
bool isAcceptableDomain(const QString& text, QString& domain);
