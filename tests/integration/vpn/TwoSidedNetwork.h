#pragma once

#include "LogCapture.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class VpnTestCertificates;

// A client and a VPN server on two sides of a network: the calling process moves into a network
// namespace of its own (the client side), a second namespace holds the server behind a router, and a
// veth pair joins them. The server listens on 10.99.0.1, an address of the router's side, so the
// client reaches it through its default route. The server's tunnel address 10.209.0.1 is reachable
// only through the tunnel: without it the client's route for the tunnel network is unreachable.
// The server pushes "redirect-gateway def1" and its DNS: the server 10.209.0.1 and the domain
// corp.example. The calling process also gets a mount namespace of its own in which /etc/resolv.conf
// is a file of the test's (kOriginalResolvConf at first), so that the tunnel's DNS never reaches the
// machine's. Everything goes with the object.
class TwoSidedNetwork
{
public:
    static constexpr const char* kServerAddress = "10.99.0.1";
    static constexpr const char* kServerTunnelAddress = "10.209.0.1";
    static constexpr const char* kClientLink = "dvc0";
    // An IPv6 address beyond the router, reachable by the client's own IPv6 default route.
    static constexpr const char* kServerIpv6Address = "2001:db8:99::1";
    static constexpr const char* kPushedDnsServer = "10.209.0.1";
    static constexpr const char* kPushedDomain = "corp.example";
    static constexpr const char* kOriginalResolvConf =
        "# the local network's resolver\nnameserver 10.77.0.1\n";

    TwoSidedNetwork() = default;
    ~TwoSidedNetwork();
    TwoSidedNetwork(const TwoSidedNetwork&) = delete;
    TwoSidedNetwork& operator=(const TwoSidedNetwork&) = delete;

    // Call before the process has threads. The server pings every `pingSeconds` and tells the client
    // to restart after `pingRestartSeconds` of silence (it waits twice as long itself).
    bool setUp(const VpnTestCertificates& certificates, int pingSeconds, int pingRestartSeconds,
               QString& error);

    // Takes the client's link down for `downMs`, then up again with its default route; with
    // `newAddress` it comes back with an address (and router) of the other subnet.
    bool moveLink(int downMs, bool newAddress, QString& error);
    // Runs `ip` with the arguments on the client side.
    bool ip(const QStringList& arguments, QString& error);

    // Whether the server's tunnel address answers one ping within a tenth of a second.
    static bool answers();
    // Milliseconds until it answers, -1 when it does not within the limit.
    static qint64 msUntilTraffic(int limitMs);
    // Whether kServerIpv6Address answers one ping, past the tunnel by the local network.
    static bool answersIpv6();

    // Starts a DNS responder in the server's namespace on `address` (UDP 53) that answers every name
    // with `answer` and counts the queries in `countFile`.
    bool startDnsResponder(const QString& address, const QString& answer, const QString& countFile,
                           QString& error);

    // Starts openvpn as a plain client of the server, without a management channel: the floor that
    // the connector's figures compare with. Its output goes to the log.
    bool startPlainClient(const VpnTestCertificates& certificates, QProcess& client);

private:
    QStringList onServer(const QStringList& command) const;

    QTemporaryDir m_files;
    QString m_serverNamespace;
    QProcess m_server;
    std::vector<std::unique_ptr<QProcess>> m_responders;
    std::unique_ptr<LogCapture> m_serverLog;
    int m_side = 0;
};
