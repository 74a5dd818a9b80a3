#include "LogCapture.h"
#include "LogindStandIn.h"
#include "TestFolders.h"
#include "TwoSidedNetwork.h"
#include "VpnTestCertificates.h"
#include "daemon/StatusPublisher.h"
#include "platform/StatusClient.h"
#include "state/LocalStateHolder.h"
#include "vpn/VpnConnector.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {
const QString kServerAddress = QLatin1String(TwoSidedNetwork::kServerAddress);
const int kTunnelMs = 45000;
} // namespace

// The tunnel's part of the status as a reader on the bus sees it, following a real tunnel on two
// network namespaces (the tunnel suite's): the connect, openvpn's own restart, a changed network, a
// resume and the disconnect, each with the values the status shows afterwards. The bus is the one
// of the logind stand-in, which the tunnel's sleep watch uses as well.
class TestTunnelStatus : public QObject
{
    Q_OBJECT

    LogindStandIn m_logind;
    std::unique_ptr<VpnTestCertificates> m_certificates;
    std::unique_ptr<TestFolders> m_folders;
    std::unique_ptr<TwoSidedNetwork> m_network;
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<VpnConnector> m_connector;
    std::unique_ptr<StatusPublisher> m_publisher;
    std::unique_ptr<platform::StatusClient> m_reader;
    // Every tunnel state the reader was told of, in order.
    QStringList m_announced;

    QVariantMap read()
    {
        QVariantMap values;
        platform::Error error;
        if (!m_reader->readAll(values, error))
            qWarning("%s", qPrintable(error.text));
        return values;
    }

    bool announcedSince(int from, const QStringList& states) const
    {
        int at = from;
        for (const QString& state : states) {
            at = m_announced.indexOf(state, at);
            if (at < 0)
                return false;
            ++at;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("network namespaces and tunnel devices need root rights");
        if (QStandardPaths::findExecutable("openvpn").isEmpty() || !QFile::exists("/dev/net/tun"))
            QSKIP("needs openvpn and /dev/net/tun");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("needs dbus-daemon");
        QString error;
        m_certificates = std::make_unique<VpnTestCertificates>();
        QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->error()));
        m_network = std::make_unique<TwoSidedNetwork>();
        QVERIFY2(m_network->setUp(*m_certificates, 1, 5, error), qPrintable(error));
        QVERIFY2(m_logind.start(error), qPrintable(error));
        m_folders = std::make_unique<TestFolders>();
        LocalStateHolder::create(1, 42, QStringLiteral("secret"));
        QVERIFY(m_certificates->installClientFiles());

        m_log = std::make_unique<LogCapture>();
        m_connector = std::make_unique<VpnConnector>();
        m_publisher = std::make_unique<StatusPublisher>(m_connector.get(), false);
        QVERIFY(m_publisher->isExported());
        m_reader = std::make_unique<platform::StatusClient>(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
        platform::Error busError;
        QVERIFY2(m_reader->follow(busError), qPrintable(busError.text));
        connect(m_reader.get(), &platform::StatusClient::sig_changed, this,
                [this](const QVariantMap& changed) {
                    if (changed.contains("TunnelState"))
                        m_announced << changed.value("TunnelState").toString();
                });
        QCOMPARE(read().value("TunnelState").toString(), QStringLiteral("STOPPED"));
    }

    void cleanupTestCase()
    {
        if (m_connector && m_connector->process()) {
            const int from = m_log->size();
            m_connector->disconnectFromVpn();
            m_log->waitFor("INFO: Previous OVPN connection successfully terminated", from, 20000);
        }
        m_reader.reset();
        m_publisher.reset();
        m_connector.reset();
        m_network.reset();
        if (LocalStateHolder::exists())
            LocalStateHolder::destroy();
    }

    // One row per step of the tunnel's life, in order, each with what the status shows once the
    // tunnel has settled: its state and the reason openvpn gave, whether it is up (server, device,
    // address, since when), the restarts since the connect (openvpn's own, network changes,
    // resumes), and the tunnel's DNS as applied (this namespace has neither resolved nor
    // resolvconf, so resolv.conf is rewritten), with the IPv6 block that comes with the gateway.
    void followsTheTunnel_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QStringList>("announced");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QList<uint>>("restarts");
        QTest::addColumn<QString>("dnsWay");
        QTest::newRow("connect") << "connect" << QStringList{"CONNECTED"} << "CONNECTED"
                                 << "SUCCESS" << true << QList<uint>{0, 0, 0} << "resolv.conf";
        QTest::newRow("openvpn restarts itself (SIGUSR1)")
            << "sigusr1" << QStringList{"RECONNECTING", "CONNECTED"} << "CONNECTED"
            << "SUCCESS" << true << QList<uint>{1, 0, 0} << "resolv.conf";
        QTest::newRow("the link comes back with a new address")
            << "link" << QStringList{"RECONNECTING", "CONNECTED"} << "CONNECTED"
            << "SUCCESS" << true << QList<uint>{1, 1, 0} << "resolv.conf";
        QTest::newRow("the system resumes")
            << "resume" << QStringList{"RECONNECTING", "CONNECTED"} << "CONNECTED"
            << "SUCCESS" << true << QList<uint>{1, 1, 1} << "resolv.conf";
        QTest::newRow("disconnect") << "disconnect" << QStringList{"STOPPED"} << "STOPPED"
                                    << "" << false << QList<uint>{1, 1, 1} << "none";
    }

    void followsTheTunnel()
    {
        QFETCH(QString, step);
        QFETCH(QStringList, announced);
        QFETCH(QString, state);
        QFETCH(bool, up);
        QFETCH(QList<uint>, restarts);
        QFETCH(QString, dnsWay);
        const int from = m_announced.size();
        QString error;
        if (step == "connect") {
            m_connector->connectToVpn(kServerAddress);
        } else if (step == "sigusr1") {
            QCOMPARE(::kill(pid_t(m_connector->process()->processId()), SIGUSR1), 0);
        } else if (step == "link") {
            QVERIFY2(m_network->moveLink(1000, true, error), qPrintable(error));
        } else if (step == "resume") {
            m_logind.sendPrepareForSleep(true);
            QTest::qWait(300);
            m_logind.sendPrepareForSleep(false);
        } else {
            m_connector->disconnectFromVpn();
        }
        QTRY_VERIFY2_WITH_TIMEOUT(announcedSince(from, announced),
                                  qPrintable(m_announced.join(' ') + '\n' + m_log->dump().right(4000)),
                                  kTunnelMs);
        if (up)
            QVERIFY(TwoSidedNetwork::msUntilTraffic(kTunnelMs) >= 0);
        // The DNS comes with the up event, before CONNECTED, and goes after STOPPED.
        QTRY_COMPARE_WITH_TIMEOUT(read().value("DnsWay").toString(), dnsWay, 10000);

        const QVariantMap v = read();
        QCOMPARE(v.value("TunnelState").toString(), state);
        QTEST(v.value("TunnelReason").toString(), "reason");
        QCOMPARE(v.value("TunnelServer").toString(), up ? kServerAddress : QString());
        QCOMPARE(v.value("TunnelDevice").toString(), up ? QStringLiteral("tun0") : QString());
        const QStringList addresses = v.value("TunnelAddresses").toStringList();
        QCOMPARE(addresses.size(), up ? 1 : 0);
        if (up)
            QVERIFY2(addresses.first().startsWith(QLatin1String("10.209.0.")), qPrintable(addresses.first()));
        QCOMPARE(v.value("TunnelConnectedSince").toULongLong() > 0, up);
        const QList<uint> counted{v.value("TunnelOpenvpnRestarts").toUInt(),
                                  v.value("TunnelNetworkRestarts").toUInt(),
                                  v.value("TunnelResumeRestarts").toUInt()};
        QCOMPARE(counted, restarts);
        QCOMPARE(v.value("DnsServers").toStringList(),
                 up ? QStringList{TwoSidedNetwork::kPushedDnsServer} : QStringList());
        QCOMPARE(v.value("DnsDomains").toStringList(),
                 up ? QStringList{TwoSidedNetwork::kPushedDomain} : QStringList());
        QCOMPARE(v.value("DnsDefaultRoute").toBool(), up);
        QCOMPARE(v.value("Ipv6Blocked").toBool(), up);
        QCOMPARE(v.value("SignedIn").toBool(), true);
    }

    // A connect after the disconnect counts its restarts anew.
    void aNewConnectCountsAnew()
    {
        const int from = m_announced.size();
        m_connector->connectToVpn(kServerAddress);
        QTRY_VERIFY_WITH_TIMEOUT(announcedSince(from, {"CONNECTED"}), kTunnelMs);
        const QVariantMap v = read();
        QCOMPARE(v.value("TunnelOpenvpnRestarts").toUInt() + v.value("TunnelNetworkRestarts").toUInt() +
                     v.value("TunnelResumeRestarts").toUInt(),
                 0u);
    }
};

QTEST_GUILESS_MAIN(TestTunnelStatus)
#include "tst_tunnelstatus.moc"
