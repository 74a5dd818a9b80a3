#include "SystemdContainer.h"
#include "TunnelRig.h"

#include <QtTest>

// The tunnel's DNS with a real systemd-resolved, run by the container's systemd beside the installed
// service, in the network of a TunnelRig: the container is the client machine; the router holds the
// local network's resolver, which resolved uses before the tunnel; the VPN server beyond it pushes
// redirect-gateway def1, its DNS (a second resolver) and the domain corp.example. Each resolver
// counts the queries; a packet counter on the router's end of the link counts the IPv6 packets for
// beyond it.
using namespace systemdtest;

namespace {
const char* const kUnit = "DravikDaemon.service";
const char* const kProductFolder = "/opt/dravik";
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
    TunnelRig m_rig;
    QProcess m_backend;
    // The user's client: the service keeps the tunnel while it stays connected.
    QProcess m_client;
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

    int lanQueries() const { return m_rig.lanQueries(); }
    int tunnelQueries() const { return m_rig.tunnelQueries(); }
    int ipv6Leaks() const { return m_rig.ipv6Packets(); }

    // The first address that the container's resolver gives (as /etc/resolv.conf says: resolved's stub,
    // or the servers in the file).
    QByteArray lookUp(const QString& name)
    {
        return sh("getent ahostsv4 " + name + " | head -1").out.split(' ').value(0).trimmed();
    }

    bool farIpv6Answers() { return m_rig.farIpv6Answers(); }

    QByteArray resolvedStatus() { return sh("resolvectl status --no-pager").out; }

    // The user's session; the service, polling the backend while no client holds it, stores the
    // user's VPN certificates.
    bool signIn()
    {
        return sh(QStringLiteral("'%1' init 1 1 dev-password").arg(m_container.inside(m_dvctl))).code == 0 &&
               waitFor([&] { return sh("test -s /var/lib/Dravik/1/client.key").code == 0; }, 30000);
    }

    // Whether the backend wants user 1's tunnel on client 1: a service that starts anew with the
    // session asks it at once, and takes down a tunnel that the backend does not want.
    bool backendWantsTunnel(bool on)
    {
        const QByteArray state =
            on ? QByteArray(R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":")") +
                     TunnelRig::kVpnServer + "\"}"
               : QByteArray(R"({"user_id":1,"client_id":1,"vpn_status":"off"})");
        return m_container.backendAdmin(m_files, "POST", "/admin/state", state) == 200;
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
                                             .arg(m_container.inside(m_dvctl), TunnelRig::kVpnServer)));
        return waitFor([&] { return journalCount(line) > applied; }, 60000);
    }

    // kill -9 while connected: systemd restarts the service, whose next run takes the running tunnel
    // over and applies its DNS anew, the same way.
    void killAndTakeOver(const char* method)
    {
        const QByteArray pid = value("MainPID");
        const int restarts = value("NRestarts").toInt();
        const QString line = QString::fromLatin1(kApplied).arg(method);
        const int applied = journalCount(line);
        const QString tookOver = QStringLiteral("VpnConnector: took over the running tunnel");
        const int takenOver = journalCount(tookOver);
        QVERIFY(backendWantsTunnel(true));
        QCOMPARE(sh("kill -9 " + pid).code, 0);
        QVERIFY2(waitFor(
                     [&] {
                         return value("NRestarts").toInt() == restarts + 1 &&
                                value("ActiveState") == "active";
                     },
                     30000),
                 value("ActiveState").constData());
        QVERIFY(waitFor([&] { return journalCount(tookOver) > takenOver; }, 20000));
        QVERIFY(waitFor([&] { return journalCount(line) > applied; }, 10000));
        QCOMPARE(journalCount(QString::fromLatin1(kLeftover).arg(method)), 0);
    }

    void disconnectTunnel(const char* method)
    {
        const QString line = QString::fromLatin1(kReverted).arg(method);
        const int reverted = journalCount(line);
        leaveClient();
        QVERIFY(backendWantsTunnel(false));
        QCOMPARE(sh(QStringLiteral("'%1' disconnect").arg(m_container.inside(m_dvctl))).code, 0);
        QVERIFY(waitFor([&] { return journalCount(line) > reverted; }, 30000));
    }

    // After the tunnel: nothing of it in resolved, resolv.conf as before, no IPv6 block, no note.
    void verifyNothingLeft(const QByteArray& resolvConf)
    {
        const QByteArray status = resolvedStatus();
        QVERIFY2(!status.contains(TunnelRig::kTunnelResolver) && !status.contains("~."), status.constData());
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
        QCOMPARE(lookUp(QStringLiteral("after-%1.example").arg(lan)), QByteArray(TunnelRig::kLanAnswer));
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

        QVERIFY2(m_rig.start(m_container, m_buildFolder, m_sources, m_files, m_work.path(), error),
                 qPrintable(error));
        QVERIFY2(m_rig.pointResolvedAtLan(error), qPrintable(error));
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
        stopProcess(m_client);
        m_rig.stop();
        stopProcess(m_backend);
        m_container.shutDown();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo("the service's last lines:\n%s", story().constData());
    }

    // The set-up itself: names go to the local network's resolver, IPv6 by the local network.
    void beforeTheTunnel()
    {
        QVERIFY(!m_rig.serverAnswersThroughTunnel()); // the local network does not reach it
        QCOMPARE(lookUp("probe.example"), QByteArray(TunnelRig::kLanAnswer));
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
        QVERIFY(m_rig.serverAnswersThroughTunnel());
        QCOMPARE(lookUp("probe.example"), QByteArray(TunnelRig::kTunnelAnswer));
        QCOMPARE(lookUp("intranet.corp.example"), QByteArray(TunnelRig::kTunnelAnswer));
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
        QCOMPARE(lookUp("again.example"), QByteArray(TunnelRig::kTunnelAnswer));
        QCOMPARE(lookUp("again.corp.example"), QByteArray(TunnelRig::kTunnelAnswer));
        QCOMPARE(lanQueries() - lan, 0);
        QVERIFY(!journal().contains("ERROR: "));
    }

    // kill -9 while connected: the tunnel and its DNS stay, names still go through the tunnel.
    void serviceKilledKeepsTheTunnelsDns()
    {
        const int lan = lanQueries();
        killAndTakeOver(kResolved);
        QVERIFY2(resolvedStatus().contains("~."), resolvedStatus().constData());
        QCOMPARE(lookUp("after-kill.example"), QByteArray(TunnelRig::kTunnelAnswer));
        QCOMPARE(lanQueries() - lan, 0);
    }

    void disconnected()
    {
        QCOMPARE(lookUp("probe-2.example"), QByteArray(TunnelRig::kTunnelAnswer));
        disconnectTunnel(kResolved);
        verifyNothingLeft(m_resolvConf);
    }

    // Without resolved (stopped and masked, /etc/resolv.conf a file of its own): the file is rewritten
    // in place and put back byte for byte after a disconnect, and survives a kill -9 of the service. The unit
    // keeps /etc read-only; the drop-in gives the service this one file, as an administrator would.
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
        QCOMPARE(lookUp("probe-3.example"), QByteArray(TunnelRig::kTunnelAnswer));
        QCOMPARE(lookUp("intranet"), QByteArray(TunnelRig::kTunnelAnswer)); // the pushed domain is searched
        QCOMPARE(lanQueries() - lan, 0);
        // A kill -9 leaves the file as the tunnel has it; the next run takes the tunnel over.
        killAndTakeOver(kFile);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(sh("cat /etc/resolv.conf").out, written);
        QCOMPARE(lookUp("after-kill-3.example"), QByteArray(TunnelRig::kTunnelAnswer));
        disconnectTunnel(kFile);
        if (QTest::currentTestFailed())
            return;
        verifyNothingLeft(original);
    }
};

QTEST_GUILESS_MAIN(TestSystemdResolved)
#include "tst_systemdresolved.moc"
