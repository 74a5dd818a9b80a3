#include "LogCapture.h"
#include "LogindStandIn.h"
#include "TestFolders.h"
#include "TwoSidedNetwork.h"
#include "VpnTestCertificates.h"
#include "state/LocalStateHolder.h"
#include "vpn/VpnConnector.h"

#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {
const QString kServerAddress = QLatin1String(TwoSidedNetwork::kServerAddress);
const char* const kTerminated = "INFO: Previous OVPN connection successfully terminated";
const int kTrafficMs = 45000;
} // namespace

// A tunnel that the connector keeps up by itself: openvpn's own restarts, a link that drops and comes
// back with a new address, openvpn stopped past its ping timeout. Each case brings traffic back
// through the tunnel and shows RECONNECTING, then CONNECTED, in the connector's state.
class TestTunnelRecovery : public QObject
{
    Q_OBJECT

    LogindStandIn m_logind;
    QTemporaryDir m_dir;
    std::unique_ptr<VpnTestCertificates> m_certificates;
    std::unique_ptr<TestFolders> m_folders;
    std::unique_ptr<TwoSidedNetwork> m_network;

    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<VpnConnector> m_connector;
    QList<TunnelState> m_states;

    static QByteArray readResolvConf()
    {
        QFile file(QStringLiteral("/etc/resolv.conf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }

    // The first address that the system's resolver gives for `name` (through /etc/resolv.conf).
    static QString lookUp(const char* name)
    {
        QProcess getent;
        getent.start(QStringLiteral("getent"), {"ahostsv4", name});
        getent.waitForFinished(15000);
        return QString::fromLocal8Bit(getent.readAllStandardOutput())
            .section(QLatin1Char(' '), 0, 0)
            .trimmed();
    }

    int queriesOnTheLocalNetwork() const
    {
        QFile file(m_dir.filePath(QStringLiteral("lan-queries")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
    }

    static QString routeGet6()
    {
        QProcess ip;
        ip.start(QStringLiteral("ip"), {"-6", "route", "get", TwoSidedNetwork::kServerIpv6Address});
        ip.waitForFinished(5000);
        return QString::fromLocal8Bit(ip.readAllStandardOutput() + ip.readAllStandardError()).trimmed();
    }

    bool reconnectedSince(int from) const
    {
        const int reconnecting = m_states.indexOf(TunnelState::Reconnecting, from);
        return reconnecting >= 0 && m_states.indexOf(TunnelState::Connected, reconnecting) >= 0;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("network namespaces and tunnel devices need root rights");
        if (QStandardPaths::findExecutable("openvpn").isEmpty() || !QFile::exists("/dev/net/tun"))
            QSKIP("needs openvpn and /dev/net/tun");
        QString error;
        m_certificates = std::make_unique<VpnTestCertificates>();
        QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->error()));
        // The server pings every second, tells the client to restart after 5 s of silence, and
        // gives up on a silent client after 10 s.
        m_network = std::make_unique<TwoSidedNetwork>();
        QVERIFY2(m_network->setUp(*m_certificates, 1, 5, error), qPrintable(error));
        // A resolver behind the tunnel, and the local network's, each with an answer of its own.
        QVERIFY2(m_network->startDnsResponder(TwoSidedNetwork::kPushedDnsServer, "10.1.1.1",
                                              m_dir.filePath("tunnel-queries"), error),
                 qPrintable(error));
        QVERIFY2(m_network->startDnsResponder("10.77.0.1", "10.2.2.2", m_dir.filePath("lan-queries"), error),
                 qPrintable(error));
        // Its bus's thread starts in the new network namespace.
        QVERIFY2(m_logind.start(error), qPrintable(error));
        m_folders = std::make_unique<TestFolders>();
        LocalStateHolder::create(1, 42, QStringLiteral("secret"));
        QVERIFY(m_certificates->installClientFiles());
    }

    void cleanupTestCase()
    {
        m_connector.reset();
        m_network.reset();
        if (LocalStateHolder::exists())
            LocalStateHolder::destroy();
    }

    void init()
    {
        m_states.clear();
        m_log = std::make_unique<LogCapture>();
        m_connector = std::make_unique<VpnConnector>();
        connect(m_connector.get(), &VpnConnector::sig_tunnelStateChanged, this,
                [this] { m_states << m_connector->tunnelState(); });
        m_connector->connectToVpn(kServerAddress);
        QVERIFY2(TwoSidedNetwork::msUntilTraffic(kTrafficMs) >= 0, qPrintable(m_log->dump().right(4000)));
        QTRY_COMPARE_WITH_TIMEOUT(m_connector->tunnelState(), TunnelState::Connected, 10000);
        QVERIFY(m_connector->tunnelLocalAddress().startsWith(QLatin1String("10.209.0.")));
    }

    void cleanup()
    {
        if (m_connector) {
            const int from = m_log->size();
            m_connector->disconnectFromVpn();
            QVERIFY(m_log->waitFor(kTerminated, from, 20000) >= 0);
            QCOMPARE(m_connector->tunnelState(), TunnelState::Stopped);
        }
        m_connector.reset();
        m_log.reset();
    }

    // A connect and a disconnect as they should be: not one ERROR line.
    void healthyConnectAndDisconnectLogNoError()
    {
        m_connector->disconnectFromVpn();
        QVERIFY(m_log->waitFor(kTerminated, 0, 20000) >= 0);
        QCOMPARE(m_log->countContaining(QStringLiteral("ERROR: ")), 0);
        m_connector.reset();
    }

    // The DNS that the server pushed is in effect while the tunnel is up, and no IPv6 packet leaves
    // by the local network (the server takes the default gateway and gives no IPv6); after the
    // disconnect both are as they were.
    void dnsAndIpv6FollowTheTunnel()
    {
        // Names go to the tunnel's resolver while it is up, to the local network's when it is not.
        QCOMPARE(lookUp("probe.example"), QStringLiteral("10.1.1.1"));
        QCOMPARE(lookUp("intranet.corp.example"), QStringLiteral("10.1.1.1"));
        QCOMPARE(queriesOnTheLocalNetwork(), 0);

        const PushedOptions& pushed = m_connector->pushedOptions();
        QCOMPARE(pushed.dnsServers, QList<QHostAddress>{QHostAddress(TwoSidedNetwork::kPushedDnsServer)});
        QCOMPARE(pushed.domains, QStringList{TwoSidedNetwork::kPushedDomain});
        QVERIFY(pushed.redirectsGateway);
        const QByteArray resolvConf = readResolvConf();
        QVERIFY2(resolvConf.contains(QByteArray("\nnameserver ") + TwoSidedNetwork::kPushedDnsServer + "\n"),
                 resolvConf.constData());
        QVERIFY2(resolvConf.contains(QByteArray("\nsearch ") + TwoSidedNetwork::kPushedDomain + "\n"),
                 resolvConf.constData());
        QVERIFY2(!resolvConf.contains("10.77.0.1"), resolvConf.constData());
        QVERIFY(m_connector->blocksIpv6());
        // The kernel answers the route lookup with an error: no packet would leave.
        QVERIFY2(routeGet6().contains(QLatin1String("No route to host")), qPrintable(routeGet6()));
        QVERIFY(!TwoSidedNetwork::answersIpv6());

        const int from = m_log->size();
        m_connector->disconnectFromVpn();
        QVERIFY(m_log->waitFor(kTerminated, from, 20000) >= 0);
        QCOMPARE(readResolvConf(), QByteArray(TwoSidedNetwork::kOriginalResolvConf));
        QVERIFY(!m_connector->blocksIpv6());
        QVERIFY2(routeGet6().contains(QLatin1String("via 2001:db8:77::1")), qPrintable(routeGet6()));
        QTRY_VERIFY_WITH_TIMEOUT(TwoSidedNetwork::answersIpv6(), 10000);
        QCOMPARE(lookUp("probe.example"), QStringLiteral("10.2.2.2"));
        QVERIFY(queriesOnTheLocalNetwork() > 0);
        QCOMPARE(m_log->countContaining(QStringLiteral("ERROR: ")), 0);
        m_connector.reset();
    }

    void recovers_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("openvpn restarts itself (SIGUSR1)") << "sigusr1";
        QTest::newRow("link down, back with a new address") << "flap";
        QTest::newRow("openvpn stopped past its ping timeout, then a link flap") << "stop";
        QTest::newRow("the system suspends and resumes") << "resume";
    }
    void recovers()
    {
        QFETCH(QString, how);
        const int from = m_states.size();
        const pid_t child = pid_t(m_connector->process()->processId());
        QString error;
        if (how == "sigusr1") {
            QCOMPARE(::kill(child, SIGUSR1), 0);
        } else if (how == "flap") {
            QVERIFY2(m_network->moveLink(3000, true, error), qPrintable(error));
        } else if (how == "resume") {
            m_logind.sendPrepareForSleep(true);
            QTest::qWait(500);
            m_logind.sendPrepareForSleep(false);
        } else {
            QCOMPARE(::kill(child, SIGSTOP), 0);
            QTest::qWait(11000);
            QCOMPARE(::kill(child, SIGCONT), 0);
            QVERIFY2(m_network->moveLink(500, false, error), qPrintable(error));
        }
        // Traffic counts once the tunnel has been brought back, not through the old one.
        QTRY_VERIFY2_WITH_TIMEOUT(m_states.indexOf(TunnelState::Reconnecting, from) >= 0,
                                  qPrintable(m_log->dump().right(6000)), 15000);
        const qint64 ms = TwoSidedNetwork::msUntilTraffic(kTrafficMs);
        QVERIFY2(ms >= 0, qPrintable(m_log->dump().right(6000)));
        qInfo("%s: traffic through the tunnel again %lld ms after it began to reconnect", qPrintable(how),
              ms);
        QTRY_VERIFY2_WITH_TIMEOUT(reconnectedSince(from), qPrintable(m_log->dump().right(6000)), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(m_connector->tunnelState(), TunnelState::Connected, 15000);
    }

    // Ten new addresses within a second (one shell, so that the changes come at their pace however
    // slow this process is): one fresh start, not ten.
    void burstRestartsOnce()
    {
        QString error;
        const int from = m_states.size();
        const QString add =
            QStringLiteral("for i in 0 1 2 3 4 5 6 7 8 9; do ip addr add 10.66.0.1$i/32 dev %1; "
                           "sleep 0.1; done")
                .arg(QLatin1String(TwoSidedNetwork::kClientLink));
        QProcess burst;
        burst.start(QStringLiteral("sh"), {"-c", add});
        QVERIFY(burst.waitForFinished(10000));
        QCOMPARE(burst.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(reconnectedSince(from), 20000);
        QVERIFY(TwoSidedNetwork::msUntilTraffic(kTrafficMs) >= 0);
        QTest::qWait(3000);
        QCOMPARE(m_connector->systemRestarts(), 1);
        for (int i = 0; i < 10; ++i)
            QVERIFY2(m_network->ip({"addr", "del", QStringLiteral("10.66.0.1%1/32").arg(i), "dev",
                                    TwoSidedNetwork::kClientLink},
                                   error),
                     qPrintable(error));
    }

    // No tunnel wanted: a changed network starts nothing.
    void networkChangeAfterDisconnectStartsNothing()
    {
        const int from = m_log->size();
        m_connector->disconnectFromVpn();
        QVERIFY(m_log->waitFor(kTerminated, from, 20000) >= 0);
        QString error;
        QVERIFY2(m_network->moveLink(200, true, error), qPrintable(error));
        QTest::qWait(3000);
        QVERIFY(!m_connector->process());
        QCOMPARE(m_connector->systemRestarts(), 0);
        QCOMPARE(m_log->find(QStringLiteral("Starting VPN process"), from), -1);
        m_connector.reset();
    }
};

QTEST_GUILESS_MAIN(TestTunnelRecovery)
#include "tst_tunnelrecovery.moc"
