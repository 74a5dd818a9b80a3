/*
 * Builds a small routed network around a booted container and a VPN server at its far end. The
 * container's lan0 leads to a router namespace, whose wan0 leads to a server namespace where
 * OpenVPN runs; DNS responders and an IPv6 counter run beside them and report through files in the
 * work folder, which counted() reads. start() sets this up from the links to the helpers and
 * returns at the first failure, leaving what exists to stop(). The checks from the container's
 * side use the pointer that start() stores, so start() comes first.
 */
#include "TunnelRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

namespace systemdtest {

bool TunnelRig::start(const Container& container, const QString& buildFolder, const QString& sources,
                      const QString& testFiles, const QString& workFolder, QString& error)
{
    // Makes a second start() possible: processes and namespaces of the previous one go before
    // their names are overwritten.
    stop();
    // Kept as a pointer, not a copy: the container has to be booted now and to outlive the use of
    // this rig.
    m_container = &container;
    m_work = workFolder;
    QDir().mkpath(m_work);
    static int made = 0;
    const QString suffix = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(++made);
    // Namespaces of the same name left by a killed run of the same process number go first.
    for (QString* name : {&m_router, &m_server}) {
        *name = (name == &m_router ? "dvrouter-" : "dvserver-") + suffix;
        QString ignored;
        runHere({"ip", "netns", "del", *name}, ignored);
        if (!runHere({"ip", "netns", "add", *name}, error))
            return false;
    }
    // ip runs in the container's network but with this machine's files, which is how it finds the
    // router namespace by name. The pair is made in one step with lan0 in the container and rtr0
    // already in the router.
    const Result lan = container.runInNetwork(
        "ip", {"link", "add", "lan0", "type", "veth", "peer", "name", "rtr0", "netns", m_router});
    if (lan.code != 0) {
        error = "the container's link: " + QString::fromLocal8Bit(lan.err);
        return false;
    }
    // The order matters: a route via a gateway is refused until the link has an address and is up.
    // nodad makes the IPv6 address usable at once, without the wait for duplicate address
    // detection.
    const QList<QStringList> client{
        {"ip", "addr", "add", "10.77.0.2/24", "dev", "lan0"},
        {"ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", "lan0", "nodad"},
        {"ip", "link", "set", "lan0", "up"},
        {"ip", "route", "add", "default", "via", kLanResolver},
        {"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"},
    };
    for (const QStringList& command : client) {
        const Result done = container.runInNetwork(command.first(), command.mid(1));
        if (done.code != 0) {
            error = command.join(' ') + ": " + QString::fromLocal8Bit(done.err);
            return false;
        }
    }
    const QList<QStringList> router{
        {"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "srv0", "netns", m_server},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "-6", "addr", "add", QString::fromLatin1(kFarIpv6) + "/128", "dev", "lo"},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "rtr0"},
        {"ip", "-6", "addr", "add", "2001:db8:77::1/64", "dev", "rtr0", "nodad"},
        {"ip", "link", "set", "rtr0", "up"},
        {"ip", "addr", "add", "10.99.0.254/24", "dev", "wan0"},
        {"ip", "link", "set", "wan0", "up"},
        {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    for (const QStringList& command : router) {
        if (!runHere(onRouter(command), error))
            return false;
    }
    const QList<QStringList> server{
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", QString::fromLatin1(kVpnServer) + "/24", "dev", "srv0"},
        {"ip", "link", "set", "srv0", "up"},
        {"ip", "route", "add", "default", "via", "10.99.0.254"},
    };
    for (const QStringList& command : server) {
        if (!runHere(onServer(command), error))
            return false;
    }

    // The VPN server, with the development VPN certificates that the backend hands out.
    const QString vpn = buildFolder + "/dev/vpn/";
    m_openvpn.setProcessChannelMode(QProcess::MergedChannels);
    // Attached before the process starts, so that the search for the ready line can begin at the
    // first output.
    m_serverLog = std::make_unique<LogCapture>(m_openvpn);
    const QStringList openvpn = onServer({"openvpn",    "--server",
                                          "10.209.0.0", "255.255.255.0",
                                          "--topology", "subnet",
                                          "--dev",      "dvsrvtun",
                                          "--dev-type", "tun",
                                          "--proto",    "udp",
                                          "--local",    kVpnServer,
                                          "--port",     "28282",
                                          "--ca",       vpn + "ca.crt",
                                          "--cert",     vpn + "server.crt",
                                          "--key",      vpn + "server.key",
                                          "--dh",       "none",
                                          "--comp-lzo", "--keepalive",
                                          "2",          "10",
                                          "--push",     "redirect-gateway def1",
                                          "--push",     QStringLiteral("dhcp-option DNS ") + kTunnelResolver,
                                          "--push",     QStringLiteral("dhcp-option DOMAIN ") + kDomain,
                                          "--verb",     "3"});
    m_openvpn.start(openvpn.first(), openvpn.mid(1));
    if (m_serverLog->waitFor("Initialization Sequence Completed", 0, 20000) < 0) {
        error = "the VPN server did not start: " + m_serverLog->dump().right(2000);
        return false;
    }
    const QString responder = sources + "/tests/integration/vpn/dns_responder.py";
    const QString lanQueries = QDir(m_work).filePath("lan-queries");
    const QString tunnelQueries = QDir(m_work).filePath("tunnel-queries");
    const QString packets = QDir(m_work).filePath("ipv6-packets");
    // Each helper's output file doubles as its sign of readiness, and just its existence is
    // tested, so the work folder must not hold these files from an earlier start. The && chain
    // starts no further helper after a failure.
    return startHelper(onRouter({"python3", responder, kLanResolver, kLanAnswer, lanQueries}), lanQueries,
                       error) &&
           startHelper(onServer({"python3", responder, kTunnelResolver, kTunnelAnswer, tunnelQueries}),
                       tunnelQueries, error) &&
           startHelper(onRouter({"python3", testFiles + "/ipv6_counter.py", "rtr0", packets}), packets,
                       error);
}

void TunnelRig::stop()
{
    // Processes end before the namespaces are deleted: "ip netns del" takes away the name, but a
    // namespace lives on as long as a process is in it. With the router namespace its rtr0 goes,
    // and with that the container's lan0.
    for (const std::unique_ptr<QProcess>& helper : m_helpers) {
        helper->kill();
        helper->waitForFinished(5000);
    }
    m_helpers.clear();
    stopProcess(m_openvpn);
    QString ignored;
    for (QString* name : {&m_router, &m_server}) {
        // An empty name means that nothing was made, so stop() may be called before start() or
        // twice.
        if (!name->isEmpty())
            runHere({"ip", "netns", "del", *name}, ignored);
        name->clear();
    }
}

bool TunnelRig::pointResolvedAtLan(QString& error) const
{
    // resolved reads its drop-ins when it starts, hence the restart; && skips it when the file
    // could not be written.
    const Result done = m_container->run(QStringLiteral("mkdir -p /etc/systemd/resolved.conf.d && printf "
                                                        "'[Resolve]\\nDNS=%1\\n' > "
                                                        "/etc/systemd/resolved.conf.d/lan.conf "
                                                        "&& systemctl restart systemd-resolved")
                                             .arg(kLanResolver));
    if (done.code != 0)
        error = "resolved's local network resolver: " + QString::fromLocal8Bit(done.err);
    return done.code == 0;
}

bool TunnelRig::serverAnswersThroughTunnel() const
{
    return m_container->runInNetwork("ping", {"-c", "1", "-W", "2", kServerTunnelEnd}).code == 0;
}

bool TunnelRig::farIpv6Answers() const
{
    // ping succeeds with at least one reply, so one of the two packets may be lost.
    return m_container->runInNetwork("ping", {"-6", "-c", "2", "-W", "1", kFarIpv6}).code == 0;
}

QStringList TunnelRig::inNamespace(const QString& name, const QStringList& command)
{
    return QStringList{"ip", "netns", "exec", name} + command;
}

bool TunnelRig::runHere(const QStringList& command, QString& error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    // Covers a program that cannot start, a timeout of 30 s, a crash and a non-zero exit. `error`
    // is written just in these cases, with the program's merged output.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = command.join(' ') + ": " + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

bool TunnelRig::startHelper(const QStringList& command, const QString& readyFile, QString& error)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(command.first(), command.mid(1));
    // Ownership moves to m_helpers before the checks, so stop() also ends a helper that failed
    // them; the raw pointer stays valid because the object itself does not move.
    QProcess* p = process.get();
    m_helpers.push_back(std::move(process));
    // The wait also ends when the helper exits, which saves the rest of the 10 s. The last test
    // then rejects a helper that has ended, even if it left its file.
    if (!p->waitForStarted(5000) ||
        !QTest::qWaitFor([&] { return QFile::exists(readyFile) || p->state() == QProcess::NotRunning; },
                         10000) ||
        p->state() != QProcess::Running) {
        error = command.join(' ') + ": did not start";
        return false;
    }
    return true;
}

int TunnelRig::counted(const char* file) const
{
    // A missing file, or one that does not hold a single number, counts as 0.
    return readFile(QDir(m_work).filePath(file)).trimmed().toInt();
}

} // namespace systemdtest
