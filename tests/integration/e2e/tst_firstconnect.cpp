#include "DaemonClient.h"
#include "ProductRig.h"
#include "TwoSidedNetwork.h"
#include "VpnTestCertificates.h"

#include <QtTest>

#include <unistd.h>

// A person signs in and clicks connect at once: the UI sends INITIALIZE and CONNECT_TO_VPN in the
// same breath. The certificates of the new session come with its first state from the backend; the
// connect waits for them instead of starting an openvpn that must fail. The VPN server stands beyond
// a router in a network namespace of its own, so that a ping of its tunnel address crosses the
// tunnel; the development backend and the daemon run on the client's side.
class TestFirstConnect : public QObject
{
    Q_OBJECT

    TwoSidedNetwork m_network;
    std::unique_ptr<VpnTestCertificates> m_certificates;

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for its network namespaces");
        if (QStandardPaths::findExecutable("openvpn").isEmpty() || !QFile::exists("/dev/net/tun"))
            QSKIP("needs openvpn and /dev/net/tun");
        // The server has the development VPN certificates, which the backend hands out to clients.
        m_certificates =
            std::make_unique<VpnTestCertificates>(qEnvironmentVariable("DRAVIK_BUILD_DIR") + "/dev/vpn");
        QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->error()));
        QString error;
        QVERIFY2(m_network.setUp(*m_certificates, 2, 10, error), qPrintable(error));
    }

    void signInAndConnectAtOnce()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());
        // The backend wants this machine's tunnel already.
        QCOMPARE(rig.admin("POST", "/admin/state",
                           QByteArray(R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":")") +
                               TwoSidedNetwork::kServerAddress + "\"}"),
                 200);
        QVERIFY(rig.startDaemon());
        QVERIFY(rig.daemonLog().waitFor("INFO: DvDaemon::init: no password found in shared memory.", 0,
                                        5000) >= 0);
        QVERIFY(!TwoSidedNetwork::answers());

        DaemonClient client;
        QString greeting, error;
        QVERIFY2(client.open(8712, 5000, greeting, error), qPrintable(error));
        const int from = rig.daemonLog().size();
        QVERIFY(client.send(QStringLiteral("INITIALIZE/1/1/%1/%2/4242")
                                .arg(QString::fromLatin1(QByteArray("dev-password").toBase64()),
                                     QString::fromLatin1(QByteArray("ui").toBase64()))));
        QVERIFY(client.send(QStringLiteral("CONNECT_TO_VPN/") + TwoSidedNetwork::kServerAddress));
        QElapsedTimer sinceConnect;
        sinceConnect.start();

        const qint64 ms = TwoSidedNetwork::msUntilTraffic(30000);
        QVERIFY2(ms >= 0, qPrintable(rig.daemonLog().dump().right(4000)));
        qInfo("traffic through the tunnel %lld ms after the connect", sinceConnect.elapsed());

        // One openvpn, started with its certificates; nothing failed on the way. The connect waited for
        // the certificates once, unless they were there before it.
        int starts = 0;
        int waits = 0;
        for (int i = from; i < rig.daemonLog().size(); ++i) {
            const QString entry = rig.daemonLog().entry(i);
            QVERIFY2(!entry.startsWith("ERROR:"), qPrintable(entry));
            starts += entry.startsWith("INFO: Starting VPN process: with args ") ? 1 : 0;
            waits += entry.contains("the session's certificates are not there yet") ? 1 : 0;
        }
        QCOMPARE(starts, 1);
        QVERIFY(waits <= 1);
        client.close(5000);
    }

    // A backend that fails the session's first status request brings no certificates: the connect
    // goes on at that answer instead of waiting out its bound.
    void aFailedStatusRequestEndsTheWait()
    {
        ProductRig rig;
        rig.setDaemonBackendUrl(QStringLiteral("https://127.0.0.1:1"));
        QVERIFY(rig.startDaemon());
        DaemonClient client;
        QString greeting, error;
        QVERIFY2(client.open(8712, 5000, greeting, error), qPrintable(error));
        QVERIFY(client.send(QStringLiteral("INITIALIZE/1/1/%1/%2/4242")
                                .arg(QString::fromLatin1(QByteArray("dev-password").toBase64()),
                                     QString::fromLatin1(QByteArray("ui").toBase64()))));
        QVERIFY(client.send(QStringLiteral("CONNECT_TO_VPN/") + TwoSidedNetwork::kServerAddress));
        const int wait = rig.daemonLog().waitFor("the session's certificates are not there yet", 0, 5000);
        QVERIFY2(wait >= 0, qPrintable(rig.daemonLog().dump().right(4000)));
        // The wait's bound is 10 s; the failed request ends it long before.
        const int start = rig.daemonLog().waitFor("INFO: Starting VPN process: with args ", wait, 5000);
        QVERIFY2(start >= 0, qPrintable(rig.daemonLog().dump().right(4000)));
        client.close(5000);
    }
};

QTEST_GUILESS_MAIN(TestFirstConnect)
#include "tst_firstconnect.moc"
