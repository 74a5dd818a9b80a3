#include "LogCapture.h"
#include "SystemdContainer.h"

#include <QtTest>

// The tunnel's DNS with a real systemd-resolved, run by the container's systemd beside the installed
// service. The container is the client machine: its link lan0 leads to a router (a network namespace
// of the test's, on this machine) that holds the local network's resolver (10.77.0.1, which resolved
// uses before the tunnel) and the VPN server (10.99.0.1). The server pushes redirect-gateway def1, its
// DNS 10.209.0.1 (its own tunnel address, where a second resolver listens) and the domain
// corp.example. Each resolver answers every name with an address of its own and counts the queries;
// a packet counter on the router's end of the link counts the IPv6 packets for beyond it.
using namespace systemdtest;

namespace {
const char* const kUnit = "DravikDaemon.service";
const char* const kProductFolder = "/opt/dravik";
const char* const kVpnServer = "10.99.0.1";
const char* const kLanResolver = "10.77.0.1";
const char* const kTunnelResolver = "10.209.0.1";
const char* const kLanAnswer = "10.2.2.2";
const char* const kTunnelAnswer = "10.1.1.1";
const char* const kFarIpv6 = "2001:db8:99::1";
const char* const kTunnel = "tun0";

// The ways the service applies the DNS, as its log names them.
const char* const kResolved = "systemd-resolved";
const char* const kFile = "/etc/resolv.conf";

const char* const kApplied =
    "TunnelDns: the tunnel's DNS (10.209.0.1; corp.example; every name) in effect on tun0 "
    "through %1";
const char* const kReverted = "TunnelDns: the tunnel's DNS on tun0 taken back (%1)";
const char* const kReapplying = "TunnelDns: systemd-resolved started again, applying the tunnel's DNS anew";
const char* const kLeftover = "TunnelDns: taking back the tunnel DNS that an earlier run left on tun0 (%1)";
} // namespace

class TestSystemdResolved : public QObject
{
    Q_OBJECT

    QString m_daemon = qEnvironmentVariable("DRAVIK_DAEMON");
    QString m_dvctl = qEnvironmentVariable("DRAVIK_DVCTL");
    QString m_backendProgram = qEnvironmentVariable("DRAVIK_DEVBACKEND");
    QString m_files = qEnvironmentVariable("DRAVIK_SYSTEMD_TEST_FILES");
    QString m_buildFolder = qEnvironmentVariable("DRAVIK_BUILD_DIR");
    QString m_sources = qEnvironmentVariable("DRAVIK_SOURCE_DIR");
    QTemporaryDir m_work;
    Container m_container;
    QProcess m_backend;
    // The user's client: the service keeps the tunnel while it stays connected.
    QProcess m_client;
    QString m_router; // the router's network namespace
    QProcess m_server;
    std::unique_ptr<LogCapture> m_serverLog;
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    // /etc/resolv.conf as it was before any tunnel.
    QByteArray m_resolvConf;

    Result sh(const QString& command, int timeoutMs = 60000) { return m_container.run(command, timeoutMs); }

    QByteArray value(const QString& property) { return m_container.unitProperty(kUnit, property); }

    QByteArray journal() { return sh(QStringLiteral("journalctl --no-pager -o cat -u %1").arg(kUnit)).out; }
    int journalCount(const QString& text) { return journal().count(text.toUtf8()); }
    // The service's last lines for a failure's message, without its polling.
    QByteArray story()
    {
        return sh(QStringLiteral("journalctl --no-pager -o cat -u %1 | grep -v -e \"DEBUG: [^R]\" -e \"DV "
                                 "state\" | tail -40")
                      .arg(kUnit))
            .out;
    }

    QStringList onRouter(const QStringList& command) const
    {
        return QStringList{"ip", "netns", "exec", m_router} + command;
    }

    static bool runHere(const QStringList& command, QString& error)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.first(), command.mid(1));
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            error = command.join(' ') + ": " + QString::fromLocal8Bit(process.readAll());
            return false;
        }
        return true;
    }

    // A helper program on the router side that is ready once `readyFile` exists.
    bool startHelper(const QStringList& command, const QString& readyFile, QString& error)
    {
        auto process = std::make_unique<QProcess>();
        const QStringList full = onRouter(command);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(full.first(), full.mid(1));
        QProcess* p = process.get();
        m_helpers.push_back(std::move(process));
        if (!p->waitForStarted(5000) ||
            !QTest::qWaitFor([&] { return QFile::exists(readyFile) || p->state() == QProcess::NotRunning; },
                             10000) ||
            p->state() != QProcess::Running) {
            error = command.join(' ') + ": did not start";
            return false;
        }
        return true;
    }

    int counted(const char* file) const { return readFile(m_work.filePath(file)).trimmed().toInt(); }
    int lanQueries() const { return counted("lan-queries"); }
    int tunnelQueries() const { return counted("tunnel-queries"); }
    int ipv6Leaks() const { return counted("ipv6-packets"); }

    // The first address that the container's resolver gives (as /etc/resolv.conf says: resolved's stub,
    // or the servers in the file).
    QByteArray lookUp(const QString& name)
    {
        return sh("getent ahostsv4 " + name + " | head -1").out.split(' ').value(0).trimmed();
    }

    bool farIpv6Answers()
    {
        return m_container.runInNetwork("ping", {"-6", "-c", "2", "-W", "1", kFarIpv6}).code == 0;
    }

    QByteArray resolvedStatus() { return sh("resolvectl status --no-pager").out; }

    // The user's session; the service, polling the backend while no client holds it, stores the
    // user's VPN certificates.
    bool signIn()
    {
        return sh(QStringLiteral("'%1' init 1 1 dev-password").arg(m_dvctl)).code == 0 &&
               waitFor([&] { return sh("test -s /var/lib/Dravik/1/client.key").code == 0; }, 30000);
    }

    // The client goes away (the service keeps the tunnel).
    void leaveClient()
    {
        if (m_client.state() == QProcess::NotRunning)
            return;
        sh("kill $(cat /run/dvctl-client.pid)");
        if (!m_client.waitForFinished(10000))
            stopProcess(m_client);
    }

    bool connectTunnel(const char* method = kResolved)
    {
        const QString line = QString::fromLatin1(kApplied).arg(method);
        const int applied = journalCount(line);
        leaveClient();
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.start("nsenter",
                       m_container.shell(QStringLiteral("echo $$ > /run/dvctl-client.pid && exec '%1' "
                                                        "--stay 3600 connect %2")
                                             .arg(m_dvctl, kVpnServer)));
        return waitFor([&] { return journalCount(line) > applied; }, 60000);
    }

    void killAndRestart(const char* method)
    {
        const QByteArray pid = value("MainPID");
        const int restarts = value("NRestarts").toInt();
        const QString line = QString::fromLatin1(kLeftover).arg(method);
        const int leftovers = journalCount(line);
        QCOMPARE(sh("kill -9 " + pid).code, 0);
        QVERIFY2(waitFor(
                     [&] {
                         return value("NRestarts").toInt() == restarts + 1 &&
                                value("ActiveState") == "active";
                     },
                     30000),
                 value("ActiveState").constData());
        QVERIFY(waitFor([&] { return journalCount(line) > leftovers; }, 10000));
    }

    void disconnectTunnel(const char* method)
    {
        const QString line = QString::fromLatin1(kReverted).arg(method);
        const int reverted = journalCount(line);
        leaveClient();
        QCOMPARE(sh(QStringLiteral("'%1' disconnect").arg(m_dvctl)).code, 0);
        QVERIFY(waitFor([&] { return journalCount(line) > reverted; }, 30000));
    }

    // After the tunnel: nothing of it in resolved, resolv.conf as before, no IPv6 block, no note.
    void verifyNothingLeft(const QByteArray& resolvConf)
    {
        const QByteArray status = resolvedStatus();
        QVERIFY2(!status.contains(kTunnelResolver) && !status.contains("~."), status.constData());
        QCOMPARE(sh("cat /etc/resolv.conf").out, resolvConf);
        const Result routes = m_container.runInNetwork("ip", {"-6", "route", "show", "table", "all"});
        QVERIFY2(!routes.out.contains("unreachable ::/1") && !routes.out.contains("unreachable 8000::/1"),
                 routes.out.constData());
        QCOMPARE(sh("find /var/lib/Dravik -name \"tunnel-*\"").out, QByteArray());
        const Result processes =
            sh("ip -brief link show type tun; ps -eo pid,ppid,stat,args | grep [o]penvpn");
        QVERIFY2(processes.out.isEmpty(), processes.out.constData());
        // Names go to the local network's resolver again, IPv6 by the local network again.
        const int lan = lanQueries();
        QCOMPARE(lookUp(QStringLiteral("after-%1.example").arg(lan)), QByteArray(kLanAnswer));
        QVERIFY(lanQueries() > lan);
        QVERIFY(farIpv6Answers());
    }

private slots:
    void initTestCase()
    {
        if (!unmetNeeds().isEmpty())
            QSKIP(qPrintable(unmetNeeds()));
        if (QStandardPaths::findExecutable("openvpn").isEmpty() || !QFile::exists("/dev/net/tun"))
            QSKIP("needs openvpn and /dev/net/tun");
        QVERIFY(m_work.isValid());
        QString root;
        QString error;
        QVERIFY2(containerRoot(m_files, root, error), qPrintable(error));
        bool cannotRun = false;
        const bool booted =
            m_container.boot(root, {m_buildFolder, m_files}, m_work.filePath("nspawn.log"), error, cannotRun);
        if (!booted && cannotRun)
            QSKIP(qPrintable("systemd-nspawn cannot run here: " + error));
        QVERIFY2(booted, qPrintable(error));

        // The router: a namespace of the test's, joined to the container by a veth pair.
        m_router = QStringLiteral("dvresolved-%1").arg(QCoreApplication::applicationPid());
        runHere({"ip", "netns", "del", m_router}, error); // one left by a killed run of the same number
        QVERIFY2(runHere({"ip", "netns", "add", m_router}, error), qPrintable(error));
        const Result veth = m_container.runInNetwork(
            "ip", {"link", "add", "lan0", "type", "veth", "peer", "name", "rtr0", "netns", m_router});
        QVERIFY2(veth.code == 0, veth.err.constData());
        const QList<QStringList> client{
            {"ip", "addr", "add", "10.77.0.2/24", "dev", "lan0"},
            {"ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", "lan0", "nodad"},
            {"ip", "link", "set", "lan0", "up"},
            {"ip", "route", "add", "default", "via", kLanResolver},
            {"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"},
        };
        for (const QStringList& command : client) {
            const Result done = m_container.runInNetwork(command.first(), command.mid(1));
            QVERIFY2(done.code == 0, qPrintable(command.join(' ') + ": " + done.err));
        }
        const QList<QStringList> router{
            {"ip", "link", "set", "lo", "up"},
            {"ip", "addr", "add", QString::fromLatin1(kVpnServer) + "/32", "dev", "lo"},
            {"ip", "-6", "addr", "add", QString::fromLatin1(kFarIpv6) + "/128", "dev", "lo"},
            {"ip", "addr", "add", "10.77.0.1/24", "dev", "rtr0"},
            {"ip", "-6", "addr", "add", "2001:db8:77::1/64", "dev", "rtr0", "nodad"},
            {"ip", "link", "set", "rtr0", "up"},
        };
        for (const QStringList& command : router)
            QVERIFY2(runHere(onRouter(command), error), qPrintable(error));

        // The VPN server, with the development VPN certificates that the backend hands out.
        const QString vpn = m_buildFolder + "/dev/vpn/";
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_serverLog = std::make_unique<LogCapture>(m_server);
        const QStringList server =
            onRouter({"openvpn",    "--server",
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
                      "--push",     "dhcp-option DOMAIN corp.example",
                      "--verb",     "3"});
        m_server.start(server.first(), server.mid(1));
        QVERIFY2(m_serverLog->waitFor("Initialization Sequence Completed", 0, 20000) >= 0,
                 qPrintable(m_serverLog->dump().right(2000)));
        const QString responder = m_sources + "/tests/integration/vpn/dns_responder.py";
        QVERIFY2(startHelper({"python3", responder, kLanResolver, kLanAnswer, m_work.filePath("lan-queries")},
                             m_work.filePath("lan-queries"), error),
                 qPrintable(error));
        QVERIFY2(startHelper({"python3", responder, kTunnelResolver, kTunnelAnswer,
                              m_work.filePath("tunnel-queries")},
                             m_work.filePath("tunnel-queries"), error),
                 qPrintable(error));
        QVERIFY2(
            startHelper({"python3", m_files + "/ipv6_counter.py", "rtr0", m_work.filePath("ipv6-packets")},
                        m_work.filePath("ipv6-packets"), error),
            qPrintable(error));

        // resolved asks the local network's resolver, as a DHCP lease would have it.
        const Result lanDns =
            sh(QStringLiteral("mkdir -p /etc/systemd/resolved.conf.d && printf "
                              "'[Resolve]\\nDNS=%1\\n' > /etc/systemd/resolved.conf.d/lan.conf "
                              "&& systemctl restart systemd-resolved")
                   .arg(kLanResolver));
        QVERIFY2(lanDns.code == 0, lanDns.err.constData());
        m_resolvConf = sh("cat /etc/resolv.conf").out;

        // The installed service with a signed-in user, whose VPN certificates come from the backend.
        QVERIFY2(m_container.startBackend(m_backend, m_backendProgram, m_buildFolder,
                                          m_work.filePath("backend"), error),
                 qPrintable(error));
        QVERIFY2(m_container.placeProduct(kProductFolder, kUnit, m_daemon, m_files, m_buildFolder, error),
                 qPrintable(error));
        const Result started = sh(QStringLiteral("%1/DvDaemon -i && %1/DvDaemon").arg(kProductFolder));
        QVERIFY2(started.code == 0, started.out + started.err);
        QVERIFY(signIn());
    }

    void cleanupTestCase()
    {
        for (const std::unique_ptr<QProcess>& helper : m_helpers) {
            helper->kill();
            helper->waitForFinished(5000);
        }
        stopProcess(m_client);
        stopProcess(m_server);
        stopProcess(m_backend);
        m_container.shutDown();
        QString ignored;
        if (!m_router.isEmpty())
            runHere({"ip", "netns", "del", m_router}, ignored);
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo("the service's last lines:\n%s", story().constData());
    }

    // The set-up itself: names go to the local network's resolver, IPv6 by the local network.
    void beforeTheTunnel()
    {
        QCOMPARE(lookUp("probe.example"), QByteArray(kLanAnswer));
        QVERIFY(lanQueries() > 0);
        const int packets = ipv6Leaks();
        QVERIFY(farIpv6Answers());
        // Both echo requests of the ping, counted: the counter writes behind, and a request counted
        // late would fall into the next test's window.
        QVERIFY(waitFor([&] { return ipv6Leaks() >= packets + 2; }, 5000));
    }

    // Both names through the tunnel, not one query to the local network's resolver, the link's DNS
    // as resolved shows it, and no IPv6 packet for beyond the router while the tunnel is up.
    void connected()
    {
        const int lan = lanQueries();
        const int packets = ipv6Leaks();
        QVERIFY(connectTunnel());
        QCOMPARE(lookUp("probe.example"), QByteArray(kTunnelAnswer));
        QCOMPARE(lookUp("intranet.corp.example"), QByteArray(kTunnelAnswer));
        QVERIFY(tunnelQueries() >= 2);
        const QByteArray link = sh(QStringLiteral("resolvectl status --no-pager %1").arg(kTunnel)).out;
        QVERIFY2(link.contains("DNS Servers: 10.209.0.1") && link.contains("DNS Domain: corp.example ~.") &&
                     link.contains("+DefaultRoute"),
                 link.constData());
        QVERIFY(!farIpv6Answers());
        QCOMPARE(lanQueries() - lan, 0);
        QCOMPARE(ipv6Leaks() - packets, 0);
        qInfo("while connected: %d queries to the local network's resolver, %d to the tunnel's, %d IPv6 "
              "packets past the router",
              lanQueries() - lan, tunnelQueries(), ipv6Leaks() - packets);
    }

    // resolved started anew without what it knew of the tunnel's link: the service applies it again.
    void resolvedRestartedWhileConnected()
    {
        const int lan = lanQueries();
        const int reapplied = journalCount(kReapplying);
        const Result restarted =
            sh(QStringLiteral("systemctl stop systemd-resolved && rm -f /run/systemd/resolve/netif/$(cat "
                              "/sys/class/net/%1/ifindex) && systemctl start systemd-resolved")
                   .arg(kTunnel));
        QVERIFY2(restarted.code == 0, restarted.err.constData());
        QVERIFY(waitFor([&] { return journalCount(kReapplying) > reapplied; }, 20000));
        QVERIFY2(waitFor([&] { return resolvedStatus().contains("~."); }, 10000),
                 resolvedStatus().constData());
        QCOMPARE(lookUp("again.example"), QByteArray(kTunnelAnswer));
        QCOMPARE(lookUp("again.corp.example"), QByteArray(kTunnelAnswer));
        QCOMPARE(lanQueries() - lan, 0);
        QVERIFY(!journal().contains("ERROR: "));
    }

    // kill -9 while connected: systemd restarts the service, which takes back what the killed one left.
    void serviceKilledAndRestarted()
    {
        killAndRestart(kResolved);
        verifyNothingLeft(m_resolvConf);
    }

    void disconnected()
    {
        QVERIFY(signIn());
        QVERIFY(connectTunnel());
        QCOMPARE(lookUp("probe-2.example"), QByteArray(kTunnelAnswer));
        disconnectTunnel(kResolved);
        verifyNothingLeft(m_resolvConf);
    }

    // Without resolved (stopped and masked, /etc/resolv.conf a file of its own): the file is rewritten
    // in place and put back byte for byte, after a disconnect and after a kill -9. The unit keeps /etc
    // read-only; the drop-in gives the service this one file, as an administrator would.
    void fallbackWithoutResolved()
    {
        const Result prepared =
            sh("systemctl stop systemd-resolved && systemctl mask --quiet systemd-resolved && rm "
               "/etc/resolv.conf && "
               "printf '# the local network\\nnameserver 10.77.0.1\\n' > /etc/resolv.conf && "
               "printf '[Service]\\nReadWritePaths=-/etc/resolv.conf\\n' > "
               "/etc/systemd/system/DravikDaemon.service.d/resolv-conf.conf && systemctl daemon-reload && "
               "systemctl restart DravikDaemon");
        QVERIFY2(prepared.code == 0, prepared.err.constData());
        const QByteArray original = sh("cat /etc/resolv.conf").out;
        QCOMPARE(original, QByteArray("# the local network\nnameserver 10.77.0.1\n"));

        QVERIFY(signIn());
        const int lan = lanQueries();
        QVERIFY(connectTunnel(kFile));
        const QByteArray written = sh("cat /etc/resolv.conf").out;
        QVERIFY2(written.contains("\nnameserver 10.209.0.1\nsearch corp.example\n"), written.constData());
        QCOMPARE(lookUp("probe-3.example"), QByteArray(kTunnelAnswer));
        QCOMPARE(lookUp("intranet"), QByteArray(kTunnelAnswer)); // the pushed domain is searched
        QCOMPARE(lanQueries() - lan, 0);
        killAndRestart(kFile);
        if (QTest::currentTestFailed())
            return;
        verifyNothingLeft(original);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(signIn());
        QVERIFY(connectTunnel(kFile));
        disconnectTunnel(kFile);
        if (QTest::currentTestFailed())
            return;
        verifyNothingLeft(original);
    }
};

QTEST_GUILESS_MAIN(TestSystemdResolved)
#include "tst_systemdresolved.moc"
