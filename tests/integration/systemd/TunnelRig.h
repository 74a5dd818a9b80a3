#pragma once

#include "LogCapture.h"
#include "SystemdContainer.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace systemdtest {

// The network around a booted container whose service brings a tunnel up: the container is the
// client machine, its link lan0 leads to a router, and beyond the router lies the VPN server, each a
// network namespace of this machine's made for this rig.
//
//   container lan0 10.77.0.2 -- rtr0 10.77.0.1  router  wan0 10.99.0.254 -- srv0 10.99.0.1  server
//
// The router holds the local network's resolver (10.77.0.1) and a far IPv6 host (2001:db8:99::1),
// and counts on rtr0 the IPv6 packets for beyond the link. The server runs openvpn with the
// development VPN certificates (tunnel network 10.209.0.0/24, its end 10.209.0.1); it pushes
// redirect-gateway def1, its DNS 10.209.0.1 (a second resolver, on its tunnel address) and the domain
// corp.example. Each resolver answers every name with an address of its own and counts the queries.
// The server's tunnel address is reached only through the tunnel: the router has no route to it, so
// a ping of it that is answered crossed the tunnel both ways.
class TunnelRig
{
public:
    static constexpr const char* kVpnServer = "10.99.0.1";
    static constexpr const char* kLanResolver = "10.77.0.1";
    static constexpr const char* kTunnelResolver = "10.209.0.1";
    static constexpr const char* kServerTunnelEnd = "10.209.0.1";
    static constexpr const char* kLanAnswer = "10.2.2.2";
    static constexpr const char* kTunnelAnswer = "10.1.1.1";
    static constexpr const char* kFarIpv6 = "2001:db8:99::1";
    static constexpr const char* kDomain = "corp.example";

    ~TunnelRig() { stop(); }

    // Sets the rig up around `container`. `buildFolder` holds the development certificates (dev/),
    // `sources` the source tree, `workFolder` takes the counters.
    bool start(const Container& container, const QString& buildFolder, const QString& sources,
               const QString& testFiles, const QString& workFolder, QString& error);
    void stop();

    // systemd-resolved in the container asks the local network's resolver, as a DHCP lease has it.
    bool pointResolvedAtLan(QString& error) const;

    // Queries that reached each resolver, IPv6 packets that passed the router's end of the link.
    int lanQueries() const { return counted("lan-queries"); }
    int tunnelQueries() const { return counted("tunnel-queries"); }
    int ipv6Packets() const { return counted("ipv6-packets"); }
    // The server's tunnel end answers a ping from the container (only through the tunnel).
    bool serverAnswersThroughTunnel() const;
    // The far IPv6 host answers a ping from the container (only by the local network).
    bool farIpv6Answers() const;

    // A command in the router's or the server's namespace.
    QStringList onRouter(const QStringList& command) const { return inNamespace(m_router, command); }
    QStringList onServer(const QStringList& command) const { return inNamespace(m_server, command); }
    // The VPN server's log so far.
    QString serverLog() const { return m_serverLog ? m_serverLog->dump() : QString(); }

private:
    static QStringList inNamespace(const QString& name, const QStringList& command);
    static bool runHere(const QStringList& command, QString& error);
    bool startHelper(const QStringList& command, const QString& readyFile, QString& error);
    int counted(const char* file) const;

    const Container* m_container = nullptr;
    QString m_work;
    QString m_router;
    QString m_server;
    QProcess m_openvpn;
    std::unique_ptr<LogCapture> m_serverLog;
    std::vector<std::unique_ptr<QProcess>> m_helpers;
};

} // namespace systemdtest
