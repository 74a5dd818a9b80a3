#pragma once

#include "LogCapture.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class VpnTestCertificates;

// A client and a VPN server on two sides of a network: the calling process moves into a network
// namespace of its own (the client side), a second namespace holds the server behind a router, and a
// veth pair joins them. The server listens on 10.99.0.1, an address of the router's side, so the
// client reaches it through its default route. The server's tunnel address 10.209.0.1 is reachable
// only through the tunnel: without it the client's route for the tunnel network is unreachable.
// The server pushes "redirect-gateway def1". Everything goes with the object.
class TwoSidedNetwork
{
public:
    static constexpr const char* kServerAddress = "10.99.0.1";
    static constexpr const char* kServerTunnelAddress = "10.209.0.1";
    static constexpr const char* kClientLink = "dvc0";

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

    // Whether the server's tunnel address answers one ping within a quarter of a second.
    static bool answers();
    // Milliseconds until it answers, -1 when it does not within the limit.
    static qint64 msUntilTraffic(int limitMs);

    // Starts openvpn as a plain client of the server, without a management channel: the floor that
    // the connector's figures compare with. Its output goes to the log.
    bool startPlainClient(const VpnTestCertificates& certificates, QProcess& client);

private:
    QStringList onServer(const QStringList& command) const;

    QString m_serverNamespace;
    QProcess m_server;
    std::unique_ptr<LogCapture> m_serverLog;
    int m_side = 0;
};
