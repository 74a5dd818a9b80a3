/*
 * Takes one daemon through tunnel on, off, on again, a killed openvpn and a sign-in under another
 * client ID. The effects are read from outside the daemon's code: its log, the tun addresses in
 * the namespace and its openvpn child processes. The openvpn server starts only after the process
 * has entered the private network namespace, so both ends of the tunnel live there. The scenario
 * is a single sequence in which a step builds on the state left by the one before it.
 */
#include "DaemonClient.h"
#include "LogCapture.h"
#include "ProductRig.h"

#include <QtTest>

#include <csignal>

namespace {
// The IPv4 addresses of the namespace's tun devices in 10.208.0.0/24 other than the server's.
QStringList clientTunnelAddresses()
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {"-4", "-o", "addr", "show"});
    if (!ip.waitForFinished(10000))
        return {};
    QStringList found;
    const QRegularExpression address(QStringLiteral("inet (10\\.208\\.0\\.\\d+)/"));
    for (const QString& line : QString::fromLocal8Bit(ip.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch m = address.match(line);
        if (m.hasMatch() && m.captured(1) != QLatin1String("10.208.0.1"))
            found << m.captured(1);
    }
    return found;
}

// Sends one echo request and gives the reply 2 s. The exit code means something only after a
// normal exit, so a crashed ping counts as no answer.
bool answersPing(const QString& address)
{
    QProcess ping;
    ping.start(QStringLiteral("ping"), {"-c", "1", "-W", "2", address});
    return ping.waitForFinished(10000) && ping.exitStatus() == QProcess::NormalExit && ping.exitCode() == 0;
}

} // namespace

// A real tunnel: the development backend switches this machine's tunnel on and off, the daemon runs
// openvpn against a local openvpn server, all inside the test's own network namespace.
class TestTunnel : public QObject
{
    Q_OBJECT

    QProcess m_server;
    // Has to stay below m_server: members are constructed in declaration order, and this one is
    // built from the process.
    LogCapture m_serverLog{m_server};

    static constexpr int kTunnelMs = 30000;

    // Waits for the daemon to log its openvpn control port, looking from log entry "from" onwards
    // so that an earlier tunnel's port is not taken. An entry ending in "local port 40123" yields
    // 40123. No entry gives -1 and text that is no number gives 0, so callers test for a value
    // above 0.
    int managementPort(ProductRig& rig, int from)
    {
        const int at =
            rig.daemonLog().waitFor("Connecting to OVPN control socket on local port ", from, kTunnelMs);
        if (at < 0)
            return -1;
        return rig.daemonLog().entry(at).section("local port ", 1).section(' ', 0, 0).toInt();
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
        if (QStandardPaths::findExecutable("openvpn").isEmpty() || !QFile::exists("/dev/net/tun"))
            QSKIP("needs openvpn and /dev/net/tun");
        const QString config = qEnvironmentVariable("DRAVIK_BUILD_DIR") + "/dev/vpn/server.conf";
        // A missing tool skips the test, but a missing configuration fails it, since the build is
        // expected to have made that file.
        QVERIFY2(QFile::exists(config), "build with scripts/build, which makes build/dev");
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start("openvpn", {"--config", config});
        QVERIFY(m_server.waitForStarted());
        (void)m_serverLog.waitFor("Initialization Sequence Completed", 0, 20000);
        // A server that gave up, for instance over its configuration, is caught here, and the end
        // of its log becomes the failure message.
        QVERIFY2(m_server.state() == QProcess::Running, qPrintable(m_serverLog.dump().right(2000)));
    }

    void cleanupTestCase()
    {
        // Also reached when initTestCase skipped before starting the server; the process is then
        // not running and there is nothing to stop. SIGTERM lets openvpn shut down by itself, and
        // SIGKILL follows only after 10 s.
        if (m_server.state() == QProcess::Running) {
            ::kill(pid_t(m_server.processId()), SIGTERM);
            if (!m_server.waitForFinished(10000))
                m_server.kill();
            m_server.waitForFinished(10000);
        }
    }

    void backendSwitchesTheTunnel()
    {
        ProductRig rig;
        QString error;
        QVERIFY2(rig.startSignedInSession(error), qPrintable(error));
        QVERIFY(!rig.waitForRequests("/api/v1/status", 1, 10000).isEmpty());

        // "on": certificates, openvpn, a tunnel address that answers.
        int from = rig.daemonLog().size();
        // The log position is taken before this request, so entries written while the daemon
        // reacts to it are still found.
        QCOMPARE(rig.admin("POST", "/admin/state",
                           R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":"127.0.0.1"})"),
                 200);
        const int firstPort = managementPort(rig, from);
        QVERIFY(firstPort > 0);
        QTRY_COMPARE_WITH_TIMEOUT(clientTunnelAddresses().size(), 1, kTunnelMs);
        QVERIFY(answersPing(clientTunnelAddresses().first()));

        // "off": the tunnel goes away.
        from = rig.daemonLog().size();
        QCOMPARE(rig.admin("POST", "/admin/state", R"({"user_id":1,"client_id":1,"vpn_status":"off"})"), 200);
        QTRY_COMPARE_WITH_TIMEOUT(clientTunnelAddresses().size(), 0, kTunnelMs);
        // The address can vanish before the process has ended, so the child list is checked as
        // well.
        QTRY_VERIFY_WITH_TIMEOUT(rig.openvpnChildren().isEmpty(), kTunnelMs);

        // "on" again: a new openvpn with a management port of its own.
        from = rig.daemonLog().size();
        QCOMPARE(rig.admin("POST", "/admin/state", R"({"user_id":1,"client_id":1,"vpn_status":"on"})"), 200);
        const int secondPort = managementPort(rig, from);
        QVERIFY(secondPort > 0);
        QVERIFY(secondPort != firstPort);
        QTRY_COMPARE_WITH_TIMEOUT(clientTunnelAddresses().size(), 1, kTunnelMs);
        QVERIFY(answersPing(clientTunnelAddresses().first()));

        // openvpn killed while the tunnel is wanted: back after the back-off.
        const QList<qint64> children = rig.openvpnChildren();
        // With exactly one child, the process killed below is certain to be the current tunnel's.
        QCOMPARE(children.size(), 1);
        from = rig.daemonLog().size();
        // SIGKILL cannot be caught, so openvpn gets no chance to report or clean up; the daemon
        // has to notice the loss itself.
        QCOMPARE(::kill(pid_t(children.first()), SIGKILL), 0);
        QVERIFY(rig.daemonLog().waitFor("VpnConnector: restarting OVPN in ", from, kTunnelMs) >= 0);
        QVERIFY(managementPort(rig, from) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(clientTunnelAddresses().size(), 1, kTunnelMs);
        QVERIFY(answersPing(clientTunnelAddresses().first()));
        QVERIFY(rig.daemonRunning());

        // Another client ID signs in: the first session ends at the backend and its tunnel goes.
        DaemonClient other;
        QString greeting;
        QVERIFY2(other.open(8712, 5000, greeting, error), qPrintable(error));
        // Still user 1, now with client ID 2: the changed client ID alone has to end the first
        // session.
        QVERIFY(other.send(QStringLiteral("INITIALIZE/1/2/%1/%2/4242")
                               .arg(QString::fromLatin1(QByteArray("dev-password").toBase64()),
                                    QString::fromLatin1(QByteArray("e2e-client").toBase64()))));
        const QJsonArray stops = rig.waitForRequests("/api/v1/stop_session", 1, 10000);
        QCOMPARE(stops.size(), 1);
        // The stop request must carry the old session's client ID, 1, not that of the client that
        // has just signed in.
        QCOMPARE(stops[0].toObject().value("headers").toObject().value("x-dv-client-id").toString(),
                 QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(clientTunnelAddresses().size(), 0, kTunnelMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.openvpnChildren().isEmpty(), kTunnelMs);
        other.close(5000);
    }
};

QTEST_GUILESS_MAIN(TestTunnel)
#include "tst_tunnel.moc"
