#include "SystemdContainer.h"
#include "TunnelRig.h"

#include <QRegularExpression>
#include <QtTest>

#include <csignal>

// The tunnel outlives the service: the package installed in a container booted with systemd, a user
// signed in and a real tunnel up (TunnelRig: the VPN server in a namespace of its own beyond a router,
// so that an answered ping crossed the tunnel both ways). openvpn runs in a unit of its own; the
// service's crash, its restart and a package upgrade leave it running, and the next run takes it
// over with the user's session, kept by systemd. A ping every 10 ms through the tunnel counts what
// each of them costs.
using namespace systemdtest;

namespace {
const char* const kUnit = "DravikDaemon.service";
const char* const kTunnelUnits = "dravik-openvpn-*.service";
const char* const kTookOver = "VpnConnector: took over the running tunnel";
const char* const kCarriedOver =
    "SessionKeeper: the session of user 1 on client 1 carried over from the last run";
} // namespace

class TestSystemdTunnel : public QObject
{
    Q_OBJECT

    QString m_backendProgram = qEnvironmentVariable("DRAVIK_DEVBACKEND");
    QString m_files = qEnvironmentVariable("DRAVIK_SYSTEMD_TEST_FILES");
    QString m_buildFolder = qEnvironmentVariable("DRAVIK_BUILD_DIR");
    QString m_sources = qEnvironmentVariable("DRAVIK_SOURCE_DIR");
    QString m_packages;
    QTemporaryDir m_work;
    Container m_container;
    TunnelRig m_rig;
    QProcess m_backend;

    Result sh(const QString& command, int timeoutMs = 60000) { return m_container.run(command, timeoutMs); }
    QByteArray value(const QString& property) { return m_container.unitProperty(kUnit, property); }
    QByteArray journal() { return sh(QStringLiteral("journalctl --no-pager -o cat -u %1").arg(kUnit)).out; }
    QByteArray journalOf(const QByteArray& pid)
    {
        return sh("journalctl --no-pager -o cat _PID=" + QString::fromLatin1(pid)).out;
    }
    QByteArray story()
    {
        return sh(QStringLiteral("journalctl --no-pager -o cat -u %1 | grep -v -e \"DEBUG: [^RT]\" -e \"DV "
                                 "state\" | tail -60")
                      .arg(kUnit))
            .out;
    }

    QString package(const QString& version) const
    {
        return QStringLiteral("%1/dravik-daemon_%2_amd64.deb").arg(m_packages, version);
    }
    QByteArray installedPackage()
    {
        return sh("dpkg-query --show --showformat='${Status} ${Version}' dravik-daemon 2>/dev/null").out;
    }

    int admin(const QString& method, const QString& path, const QByteArray& body)
    {
        return m_container.backendAdmin(m_files, method, path, body);
    }

    // The tunnels that run: their units, tun devices and openvpn processes.
    QByteArray tunnelUnits()
    {
        return sh(QStringLiteral("systemctl list-units --no-legend --plain '%1' | cut -d' ' -f1")
                      .arg(kTunnelUnits))
            .out.trimmed();
    }
    int tunDevices() { return sh("ip -brief link show type tun | wc -l").out.trimmed().toInt(); }
    int openvpnProcesses() { return sh("pgrep -c -x openvpn").out.trimmed().toInt(); }

    bool tunnelUp()
    {
        return waitFor([&] { return m_rig.serverAnswersThroughTunnel(); }, 60000);
    }

    // Replies that a ping every 10 ms through the tunnel lost while `action` ran and the service
    // settled afterwards.
    int lostRepliesWhile(const std::function<void()>& action, QString& summary)
    {
        QProcess ping;
        ping.setProcessChannelMode(QProcess::MergedChannels);
        ping.start("nsenter", m_container.inNetwork(
                                  "ping", {"-n", "-i", "0.01", "-W", "1", TunnelRig::kServerTunnelEnd}));
        if (!ping.waitForStarted(5000))
            return -1;
        QTest::qWait(1000);
        action();
        QTest::qWait(2000);
        ::kill(pid_t(ping.processId()), SIGINT);
        ping.waitForFinished(10000);
        const QString output = QString::fromLocal8Bit(ping.readAll());
        const QRegularExpressionMatch counts =
            QRegularExpression("(\\d+) packets transmitted, (\\d+) received").match(output);
        if (!counts.hasMatch())
            return -1;
        summary = counts.captured(0);
        return counts.captured(1).toInt() - counts.captured(2).toInt();
    }

    // The new run of the service took the tunnel over and polls with the user's session.
    void verifyTakenOver(const QByteArray& oldPid)
    {
        QVERIFY(
            waitFor([&] { return value("ActiveState") == "active" && value("MainPID") != oldPid; }, 30000));
        const QByteArray pid = value("MainPID");
        QVERIFY2(waitFor([&] { return journalOf(pid).contains(kTookOver); }, 20000), story().constData());
        const QByteArray lines = journalOf(pid);
        QVERIFY2(lines.contains(kCarriedOver) || lines.contains("DvDaemon::init"), lines.constData());
        QVERIFY2(waitFor([&] { return journalOf(pid).contains("DEBUG: Received a newer DV state"); }, 20000),
                 journalOf(pid).right(3000).constData());
        const QRegularExpressionMatch took =
            QRegularExpression(
                "took over the running tunnel \\S+ in (\\d+) ms \\((\\d+) ms after the service's "
                "start\\): (\\S+)")
                .match(QString::fromUtf8(lines));
        QVERIFY(took.hasMatch());
        QCOMPARE(took.captured(3), QStringLiteral("CONNECTED,"));
        qInfo("took over in %s ms, %s ms after the service's start", qPrintable(took.captured(1)),
              qPrintable(took.captured(2)));
        // One tunnel, as before.
        QCOMPARE(tunnelUnits().split('\n').size(), 1);
        QCOMPARE(tunDevices(), 1);
        QCOMPARE(openvpnProcesses(), 1);
        QVERIFY(!lines.contains("ERROR: "));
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

        QVERIFY2(testPackages(m_files, m_buildFolder, m_packages, error), qPrintable(error));

        bool cannotRun = false;
        const bool booted = m_container.boot(root, {m_buildFolder, m_files, m_packages},
                                             m_work.filePath("nspawn.log"), error, cannotRun);
        if (!booted && cannotRun)
            QSKIP(qPrintable("systemd-nspawn cannot run here: " + error));
        QVERIFY2(booted, qPrintable(error));
        QVERIFY2(m_rig.start(m_container, m_buildFolder, m_sources, m_files, m_work.path(), error),
                 qPrintable(error));
        QVERIFY2(m_rig.pointResolvedAtLan(error), qPrintable(error));
        QVERIFY2(m_container.startBackend(m_backend, m_backendProgram, m_buildFolder,
                                          m_work.filePath("backend"), error),
                 qPrintable(error));

        // The package, pointed at the development backend, which wants this machine's tunnel.
        const Result install = sh("DEBIAN_FRONTEND=noninteractive apt-get install -y " +
                                      m_container.inside(package("0.0.14")) + " 2>&1",
                                  300000);
        QVERIFY2(install.code == 0, install.out);
        QVERIFY2(m_container.pointAtBackend(kUnit, m_buildFolder, error), qPrintable(error));
        QCOMPARE(sh(QStringLiteral("systemctl daemon-reload && systemctl restart %1").arg(kUnit)).code, 0);
        QCOMPARE(admin("POST", "/admin/state",
                       QByteArray(R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":")") +
                           TunnelRig::kVpnServer + "\"}"),
                 200);
        QCOMPARE(sh("dvctl init 1 1 dev-password").code, 0);
        QVERIFY2(tunnelUp(), story().constData());
    }

    void cleanupTestCase()
    {
        m_rig.stop();
        stopProcess(m_backend);
        m_container.shutDown();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo("the service's last lines:\n%s", story().constData());
    }

    // A crash: systemd starts the service again 5 s later; the tunnel carries on meanwhile.
    void killedServiceKeepsTheTunnel()
    {
        const QByteArray pid = value("MainPID");
        QString summary;
        const int lost = lostRepliesWhile(
            [&] {
                sh("kill -9 " + QString::fromLatin1(pid));
                waitFor([&] { return journalOf(value("MainPID")).contains(kTookOver); }, 30000);
            },
            summary);
        qInfo("kill -9: %s, %d lost", qPrintable(summary), lost);
        QVERIFY(lost >= 0 && lost <= 1);
        verifyTakenOver(pid);
    }

    // An administrator restarts the service.
    void restartKeepsTheTunnel()
    {
        const QByteArray pid = value("MainPID");
        QString summary;
        const int lost = lostRepliesWhile(
            [&] {
                sh(QStringLiteral("systemctl restart %1").arg(kUnit));
                waitFor([&] { return journalOf(value("MainPID")).contains(kTookOver); }, 30000);
            },
            summary);
        qInfo("systemctl restart: %s, %d lost", qPrintable(summary), lost);
        QVERIFY(lost >= 0 && lost <= 1);
        verifyTakenOver(pid);
        QVERIFY(journal().contains("VpnConnector: the service restarts; the tunnel"));
    }

    // The silent update installs the next version of the package; its scripts restart the service.
    void upgradeKeepsTheTunnel()
    {
        QCOMPARE(admin("PUT", "/admin/installers/package-0.0.15", readFile(package("0.0.15"))), 200);
        const QByteArray pid = value("MainPID");
        QString summary;
        const int lost = lostRepliesWhile(
            [&] {
                admin("POST", "/admin/update",
                      R"({"latest_client_version":"0.0.15","installer":"package-0.0.15"})");
                admin("POST", "/admin/activity", R"({"user_id":1,"is_active":false})");
                waitFor(
                    [&] {
                        return installedPackage() == "install ok installed 0.0.15" &&
                               journalOf(value("MainPID")).contains(kTookOver);
                    },
                    240000);
            },
            summary);
        qInfo("package upgrade: %s, %d lost", qPrintable(summary), lost);
        QCOMPARE(installedPackage(), QByteArray("install ok installed 0.0.15"));
        QVERIFY(lost >= 0 && lost <= 1);
        verifyTakenOver(pid);
        // Nothing of the download is left in the service's cache.
        QCOMPARE(sh("ls -d /var/cache/Dravik/DvDaemon-* 2>/dev/null").out, QByteArray());
        QCOMPARE(admin("POST", "/admin/activity", R"({"user_id":1,"is_active":true})"), 200);
    }

    // openvpn gone while the service was away, and another program on its management port: the
    // note leads nowhere, nothing is attached and nothing of the other program's is ended; the
    // session brings a fresh tunnel up.
    void staleNoteAndAForeignListener()
    {
        const QByteArray pid = value("MainPID");
        QCOMPARE(sh(QStringLiteral("kill -9 %1 && systemctl stop '%2'")
                        .arg(QString::fromLatin1(pid), kTunnelUnits))
                     .code,
                 0);
        const QByteArray port = sh("sed -n 's/^port=//p' /var/lib/Dravik/tunnel-notes").out.trimmed();
        QVERIFY(port.toInt() > 0);
        QProcess listener;
        listener.start("nsenter", m_container.inNetwork("python3", {"-c", "import socket,time\n"
                                                                          "s=socket.socket()\n"
                                                                          "s.bind(('127.0.0.1'," +
                                                                              QString::fromLatin1(port) +
                                                                              "))\n"
                                                                              "s.listen()\n"
                                                                              "time.sleep(600)\n"}));
        QVERIFY(listener.waitForStarted());
        QVERIFY2(waitFor([&] { return journalOf(value("MainPID")).contains("no longer runs"); }, 30000),
                 story().constData());
        QVERIFY2(tunnelUp(), story().constData());
        const QByteArray lines = journalOf(value("MainPID"));
        QVERIFY(!lines.contains(kTookOver));
        QVERIFY(!lines.contains("ending the tunnel"));
        QCOMPARE(listener.state(), QProcess::Running);
        QCOMPARE(tunnelUnits().split('\n').size(), 1);
        stopProcess(listener);
    }

    // The session's store emptied (the service killed, then stopped before systemd restarted it):
    // the next run keeps the tunnel 30 s for a sign-in, then takes it down; a sign-in within the wait
    // keeps it.
    void withoutASessionTheTunnelWaitsForASignIn()
    {
        const auto startWithoutSession = [&] {
            const QByteArray pid = value("MainPID");
            QCOMPARE(sh(QStringLiteral("kill -9 %1; systemctl stop %2; systemctl start %2")
                            .arg(QString::fromLatin1(pid), kUnit))
                         .code,
                     0);
            QVERIFY2(waitFor([&] { return journalOf(value("MainPID")).contains("for a sign-in"); }, 30000),
                     story().constData());
            QVERIFY(!journalOf(value("MainPID")).contains(kCarriedOver));
        };
        startWithoutSession();
        QVERIFY(m_rig.serverAnswersThroughTunnel());
        QVERIFY2(
            waitFor([&] { return journalOf(value("MainPID")).contains("no session came within 30000 ms"); },
                    40000),
            story().constData());
        QVERIFY(waitFor([&] { return tunnelUnits().isEmpty() && tunDevices() == 0; }, 20000));
        QVERIFY(!m_rig.serverAnswersThroughTunnel());

        QCOMPARE(sh("dvctl init 1 1 dev-password").code, 0);
        QVERIFY2(tunnelUp(), story().constData());
        startWithoutSession();
        QCOMPARE(sh("dvctl init 1 1 dev-password").code, 0);
        QVERIFY(waitFor([&] { return journalOf(value("MainPID")).contains("keeping it"); }, 10000));
        QTest::qWait(32000);
        QVERIFY(!journalOf(value("MainPID")).contains("no session came"));
        QVERIFY(m_rig.serverAnswersThroughTunnel());
    }

    // Removing the package with the tunnel up ends the tunnel with the service: nothing is left.
    void purgeWithTheTunnelUp()
    {
        QVERIFY(m_rig.serverAnswersThroughTunnel());
        const Result purge = sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y dravik-daemon 2>&1", 300000);
        QVERIFY2(purge.code == 0, purge.out);
        QVERIFY(waitFor([&] { return openvpnProcesses() == 0; }, 20000));
        QCOMPARE(tunnelUnits(), QByteArray());
        QCOMPARE(tunDevices(), 0);
        QCOMPARE(sh("ls -d /var/lib/Dravik 2>/dev/null").out, QByteArray());
        QVERIFY(!m_rig.serverAnswersThroughTunnel());
    }
};

QTEST_GUILESS_MAIN(TestSystemdTunnel)
#include "tst_systemdtunnel.moc"
