/*
 * Boots one container in initTestCase and runs the test slots against it in the order they are
 * declared, because they build on each other. installedByHand sets up the service and the two
 * users, aRealTunnel takes that service through connect, restart and stop, uninstalledByHand
 * removes it, and package starts again from the .deb with the same users. Commands enter the
 * container through sh(). The tunnel is switched by posts to the backend, and the outcome is read
 * back from busctl, dvctl and journalctl.
 */
#include "LogCapture.h"
#include "SystemdContainer.h"

#include <QtTest>

// The service's status on a real system bus, in a Debian 12 container booted with systemd: who may
// read it (the bus policy that "-i" and the package install), what it shows for a real tunnel and the
// journal entries beside it, and that the name goes with "-u" and with the package's purge. The VPN
// server runs on the container's loopback; the development backend switches the tunnel.
using namespace systemdtest;

namespace {
const char* const kUnit = "DravikDaemon.service";
const char* const kProductFolder = "/opt/dravik";
// The name is also spelled out in kGetProperty and in the message that uninstalledByHand expects,
// so a change here has to be made there too.
const char* const kBusName = "invalid.dravik.Daemon1";
// The two install routes write to different folders that the bus reads: "-i" to /etc and the
// package to /usr/share. Each route is checked against its own file.
const char* const kAdminPolicy = "/etc/dbus-1/system.d/invalid.dravik.Daemon1.conf";
const char* const kPackagePolicy = "/usr/share/dbus-1/system.d/invalid.dravik.Daemon1.conf";
// Reads properties as `busctl` does for anyone who asks.
const char* const kGetProperty =
    "busctl get-property invalid.dravik.Daemon1 /invalid/dravik/Daemon1 invalid.dravik.Daemon1 ";
// A member of the client group, and a user who is not.
const char* const kMember = "dravikmember";
const char* const kOther = "someoneelse";
} // namespace

class TestSystemdStatus : public QObject
{
    Q_OBJECT

    QString m_daemon = qEnvironmentVariable("DRAVIK_DAEMON");
    QString m_dvctl = qEnvironmentVariable("DRAVIK_DVCTL");
    QString m_backendProgram = qEnvironmentVariable("DRAVIK_DEVBACKEND");
    QString m_files = qEnvironmentVariable("DRAVIK_SYSTEMD_TEST_FILES");
    QString m_buildFolder = qEnvironmentVariable("DRAVIK_BUILD_DIR");
    // Filled by testPackages before the boot, since the folder is handed to the container at boot;
    // package() later maps it with inside().
    QString m_packages;
    // Declared before the container and the processes, so it is destroyed after them: the nspawn
    // log and the backend's folder lie in it.
    QTemporaryDir m_work;
    Container m_container;
    QProcess m_backend;
    QProcess m_server;
    // Built on m_server and declared after it, so it is destroyed first.
    std::unique_ptr<LogCapture> m_serverLog;
    QProcess m_watch;

    Result sh(const QString& command, int timeoutMs = 60000) { return m_container.run(command, timeoutMs); }
    // dvctl as the container sees it.
    QString dvctl() const { return m_container.inside(m_dvctl); }
    // The command is pasted into a shell line, so a pipe or "&&" in it would end the runuser part
    // and run the rest outside the user's account.
    Result as(const char* user, const QString& command)
    {
        return sh(QStringLiteral("runuser -u %1 -- %2").arg(user, command));
    }
    // Asks for a property of the systemd unit, not of the bus object: the value comes bare, as in
    // active, without the type letter that property() returns.
    QByteArray value(const QString& property) { return m_container.unitProperty(kUnit, property); }
    // Returns busctl's text with its type in front, for example s "STOPPED" or u 1. The exit code
    // is dropped, so readersAndRefusal runs kGetProperty through as() where it must tell a refusal
    // from a value.
    QByteArray property(const char* name) { return sh(kGetProperty + QLatin1String(name)).out.trimmed(); }
    // The match is appended to the command as it is, so it can be FIELD=value pairs, an option
    // such as "-p err", or empty for the whole unit.
    QByteArray journal(const QString& match)
    {
        return sh(QStringLiteral("journalctl --no-pager -o cat -u %1 %2").arg(kUnit, match)).out;
    }

    int admin(const QString& method, const QString& path, const QByteArray& body)
    {
        return m_container.backendAdmin(m_files, method, path, body);
    }

    // Compares the whole text with its quotes, so CONNECTED can't be satisfied by a longer state
    // that contains the word.
    bool tunnelIs(const char* state) { return property("TunnelState") == QByteArray("s \"") + state + '"'; }

    // Who reads the name: root and the member get the value, the other user is refused.
    void readersAndRefusal(const QByteArray& expected)
    {
        // A failed check in this helper returns from the helper alone; the calling slot goes on,
        // though the test is already marked as failed.
        QCOMPARE(property("TunnelState"), expected);
        const Result member = as(kMember, kGetProperty + QStringLiteral("TunnelState"));
        QVERIFY2(member.code == 0, member.err.constData());
        QCOMPARE(member.out.trimmed(), expected);
        const Result other = as(kOther, kGetProperty + QStringLiteral("TunnelState"));
        QVERIFY(other.code != 0);
        // A non-zero exit would also come from a name that nobody owns, so the text has to show
        // that the bus refused the call.
        QVERIFY2(other.err.contains("Access denied") || other.err.contains("Rejected send message"),
                 other.err.constData());
        const Result status = as(kOther, QStringLiteral("'%1' status").arg(dvctl()));
        // dvctl also exits with 3 when nothing owns the name (see uninstalledByHand); the message
        // is what separates the two cases.
        QCOMPARE(status.code, 3);
        QVERIFY2(
            status.err.contains("dvctl: the status is not available: the system bus refuses the request"),
            status.err.constData());
        // No way to change anything through it, for anyone.
        const Result set =
            sh(QStringLiteral("busctl set-property %1 /invalid/dravik/Daemon1 %1 TunnelState s UP")
                   .arg(kBusName));
        QVERIFY(set.code != 0);
    }

    // busctl status fails for a name without an owner, so the exit code is the answer and the
    // output is thrown away.
    bool nameOwned()
    {
        return sh(QStringLiteral("busctl status %1 >/dev/null 2>&1").arg(kBusName)).code == 0;
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips all the test slots, so the cheap checks stand before the
        // packages are built and the container is booted.
        if (!unmetNeeds().isEmpty())
            QSKIP(qPrintable(unmetNeeds()));
        if (QStandardPaths::findExecutable("openvpn").isEmpty() || !QFile::exists("/dev/net/tun"))
            QSKIP("needs openvpn and /dev/net/tun");
        QVERIFY(m_work.isValid());
        QString root;
        QString error;
        QVERIFY2(containerRoot(m_files, root, error), qPrintable(error));

        // The packages of this source tree, made once (the service suite shares them).
        QVERIFY2(testPackages(m_files, m_buildFolder, m_packages, error), qPrintable(error));

        // Separates a machine that can't run nspawn, which skips the suite, from a boot that went
        // wrong, which fails it.
        bool cannotRun = false;
        const bool booted = m_container.boot(root, {m_buildFolder, m_files, m_packages},
                                             m_work.filePath("nspawn.log"), error, cannotRun);
        if (!booted && cannotRun)
            QSKIP(qPrintable("systemd-nspawn cannot run here: " + error));
        QVERIFY2(booted, qPrintable(error));
        QVERIFY2(m_container.startBackend(m_backend, m_backendProgram, m_buildFolder,
                                          m_work.filePath("backend"), error),
                 qPrintable(error));
        QVERIFY2(m_container.placeProduct(kProductFolder, kUnit, m_daemon, m_files, m_buildFolder, error),
                 qPrintable(error));

        // The VPN server on the container's loopback, with the development certificates that the
        // backend hands out; it pushes its DNS.
        const QString vpn = m_buildFolder + "/dev/vpn/";
        // The channel mode and the log capture are set before the start, so that the line awaited
        // below can't be missed.
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_serverLog = std::make_unique<LogCapture>(m_server);
        m_server.start("nsenter", m_container.inNetwork("openvpn", {"--server",
                                                                    "10.208.0.0",
                                                                    "255.255.255.0",
                                                                    "--topology",
                                                                    "subnet",
                                                                    "--dev",
                                                                    "dvsrvtun",
                                                                    "--dev-type",
                                                                    "tun",
                                                                    "--proto",
                                                                    "udp",
                                                                    "--local",
                                                                    "127.0.0.1",
                                                                    "--port",
                                                                    "28282",
                                                                    "--ca",
                                                                    vpn + "ca.crt",
                                                                    "--cert",
                                                                    vpn + "server.crt",
                                                                    "--key",
                                                                    vpn + "server.key",
                                                                    "--dh",
                                                                    "none",
                                                                    "--comp-lzo",
                                                                    "--keepalive",
                                                                    "10",
                                                                    "60",
                                                                    "--push",
                                                                    "dhcp-option DNS 10.208.0.1",
                                                                    "--push",
                                                                    "dhcp-option DOMAIN corp.example",
                                                                    "--verb",
                                                                    "3"}));
        QVERIFY2(m_serverLog->waitFor("Initialization Sequence Completed", 0, 20000) >= 0,
                 qPrintable(m_serverLog->dump().right(2000)));
    }

    // Runs after each slot, while the container is still up. The grep drops debug lines whose text
    // starts with a letter other than R or T and keeps the other levels; the last 60 lines of the
    // rest are shown.
    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo("the service's last lines:\n%s",
                  sh(QStringLiteral(
                         "journalctl --no-pager -o cat -u %1 | grep -v -e \"DEBUG: [^RT]\" | tail -60")
                         .arg(kUnit))
                      .out.constData());
    }

    // Qt Test calls this even when initTestCase skipped or failed, so some of these may not have
    // been started. The container goes last because the processes were started into it.
    void cleanupTestCase()
    {
        stopProcess(m_watch);
        stopProcess(m_server);
        stopProcess(m_backend);
        m_container.shutDown();
    }

    // "-i" writes the policy beside the unit; the started service owns the name at once.
    void installedByHand()
    {
        const Result install = sh(QStringLiteral("%1/DvDaemon -i").arg(kProductFolder));
        QCOMPARE(install.code, 0);
        QVERIFY(sh(QStringLiteral("test -f %1").arg(kAdminPolicy)).code == 0);
        // usermod fails unless the group dravik exists by now. Both users stay in the container,
        // and package() relies on them.
        const Result users = sh(QStringLiteral("useradd --no-create-home %1 && usermod -aG dravik %1 && "
                                               "useradd --no-create-home %2")
                                    .arg(kMember, kOther));
        QVERIFY2(users.code == 0, users.err.constData());
        const Result start = sh(QStringLiteral("%1/DvDaemon").arg(kProductFolder));
        QVERIFY2(start.code == 0, start.out + start.err);
        // Nothing waits before this read, so the name must be owned by the time the start command
        // returns. package() waits for the unit to become active instead.
        readersAndRefusal("s \"STOPPED\"");
        const Result status = as(kMember, QStringLiteral("'%1' status").arg(dvctl()));
        QVERIFY2(status.code == 0, status.err.constData());
        QVERIFY2(status.out.startsWith(
                     "Tunnel:  STOPPED\nDNS:     no tunnel DNS in effect\nSession: nobody signed in\n"),
                 status.out.constData());
        QVERIFY(!journal("-p debug").contains("StatusPublisher: the status is not on the system bus"));
    }

    // A real tunnel: the status as dvctl and busctl read it, every change followed by "dvctl watch",
    // and the journal's entries for the tunnel's states and its DNS.
    void aRealTunnel()
    {
        m_watch.setProcessChannelMode(QProcess::SeparateChannels);
        m_watch.start(
            "nsenter",
            m_container.shell(QStringLiteral("exec runuser -u %1 -- '%2' watch").arg(kMember, dvctl())));
        // The first line has to be out before the connect below, or the sequence checked at the
        // end could lack its leading STOPPED.
        QVERIFY(m_watch.waitForReadyRead(10000));

        // User 1 and client 1 must match the ids in the backend posts and the session line checked
        // below.
        QCOMPARE(sh(QStringLiteral("'%1' init 1 1 dev-password").arg(dvctl())).code, 0);
        QCOMPARE(admin("POST", "/admin/state",
                       R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":"127.0.0.1"})"),
                 200);
        QVERIFY2(waitFor([&] { return tunnelIs("CONNECTED"); }, 60000), journal("").right(3000).constData());
        // Waited for separately, so that the DNS line checked below doesn't depend on DNS being in
        // place the moment the state reads CONNECTED.
        QVERIFY(waitFor([&] { return property("DnsWay") != "s \"none\""; }, 10000));

        const Result status = as(kMember, QStringLiteral("'%1' status").arg(dvctl()));
        QCOMPARE(status.code, 0);
        qInfo("dvctl status, connected:\n%s", status.out.constData());
        QVERIFY2(status.out.startsWith("Tunnel:  CONNECTED to 127.0.0.1 since "), status.out.constData());
        QVERIFY2(status.out.contains("\nDNS:     10.208.0.1; corp.example through systemd-resolved\n"),
                 status.out.constData());
        QVERIFY(status.out.contains("\nSession: user 1, client 1\n"));
        const Result json = as(kMember, QStringLiteral("'%1' status --json").arg(dvctl()));
        QVERIFY2(json.out.contains("\"state\": \"CONNECTED\""), json.out.constData());
        const Result read = sh(kGetProperty + QStringLiteral("TunnelState TunnelServer TunnelAddresses"));
        qInfo("busctl:\n%s", read.out.constData());
        // busctl prints one line per property in the order asked. The last is an array: "as 1"
        // means one string, and its final number is left open because the server assigns it.
        QVERIFY2(read.out.startsWith("s \"CONNECTED\"\ns \"127.0.0.1\"\nas 1 \"10.208.0."),
                 read.out.constData());

        QVERIFY(!journal("DRAVIK_TUNNEL_STATE=CONNECTED").isEmpty());
        // journalctl joins matches on different fields with AND, so this selects entries that
        // carry both.
        QVERIFY(!journal("DRAVIK_DNS_WAY=systemd-resolved DRAVIK_SERVER=127.0.0.1").isEmpty());

        // openvpn restarts itself: one reconnect found by its field, followed by watch.
        const QByteArray openvpn = sh("pgrep -x openvpn").out.trimmed();
        // The pid goes straight into the kill command, so there must be exactly one. That holds as
        // long as the server's openvpn isn't visible to pgrep in the container.
        QVERIFY(!openvpn.isEmpty() && !openvpn.contains('\n'));
        QCOMPARE(sh("kill -USR1 " + openvpn).code, 0);
        // The reconnect may be too short to catch by polling the property, but the journal keeps
        // it. The next wait also needs the restart counter at 1, since CONNECTED alone would be
        // true of the time before the signal.
        QVERIFY(waitFor([&] { return !journal("DRAVIK_TUNNEL_STATE=RECONNECTING").isEmpty(); }, 30000));
        QVERIFY(waitFor([&] { return tunnelIs("CONNECTED") && property("TunnelOpenvpnRestarts") == "u 1"; },
                        60000));
        const QByteArray reconnect =
            sh(QStringLiteral("journalctl --no-pager -o export -u %1 DRAVIK_TUNNEL_STATE=RECONNECTING")
                   .arg(kUnit))
                .out;
        QVERIFY2(reconnect.contains("\nDRAVIK_TUNNEL_REASON=SIGUSR1\n") &&
                     reconnect.contains("\nDRAVIK_SERVER=127.0.0.1\n") &&
                     reconnect.contains("\nPRIORITY=6\n"),
                 reconnect.constData());

        QCOMPARE(admin("POST", "/admin/state", R"({"user_id":1,"client_id":1,"vpn_status":"off"})"), 200);
        QVERIFY(waitFor([&] { return tunnelIs("STOPPED"); }, 30000));
        QVERIFY(waitFor([&] { return !journal("DRAVIK_DNS_WAY=none").isEmpty(); }, 10000));

        // The first line already says STOPPED (the state before the connect), so wait for the whole
        // sequence rather than for that word.
        const QRegularExpression walk("^STOPPED .*CONNECTED .*RECONNECTING .*CONNECTED .*STOPPED$");
        QByteArray watched;
        QStringList seen;
        // The result is dropped on purpose: the output is logged first, and the same condition is
        // then checked with the states seen as the failure text.
        waitFor(
            [&] {
                // A read may end in the middle of a line, so the output is collected and parsed
                // again from the start on each poll. A line holding "tunnel.state=CONNECTED"
                // followed by a space and more text yields CONNECTED; states between the expected
                // ones are allowed by the pattern.
                watched += m_watch.readAllStandardOutput();
                seen.clear();
                for (const QString& line : QString::fromUtf8(watched).split('\n').filter("tunnel.state="))
                    seen << line.section("tunnel.state=", 1).section(' ', 0, 0);
                return seen.join(' ').contains(walk);
            },
            10000);
        qInfo("dvctl watch:\n%s", watched.constData());
        QVERIFY2(seen.join(' ').contains(walk), qPrintable(seen.join(' ')));
        // Ended here so that it doesn't run on into the uninstall; cleanupTestCase stops it again
        // in case a check above returned early.
        stopProcess(m_watch);
        QVERIFY(!journal("-p err").contains("ERROR: "));
    }

    void uninstalledByHand()
    {
        QCOMPARE(sh(QStringLiteral("%1/DvDaemon -u").arg(kProductFolder)).code, 0);
        QVERIFY(sh(QStringLiteral("test -e %1").arg(kAdminPolicy)).code != 0);
        QVERIFY(!nameOwned());
        // The member could read the status before, so this failure is about the missing name and
        // not about permission.
        const Result status = as(kMember, QStringLiteral("'%1' status").arg(dvctl()));
        QCOMPARE(status.code, 3);
        QCOMPARE(status.err,
                 QByteArray("dvctl: the status is not available: the service is not on the system bus "
                            "(nothing owns invalid.dravik.Daemon1)\n"));
    }

    // The package brings the policy itself; the service it starts owns the name, and the purge takes
    // both away.
    void package()
    {
        // Relies on uninstalledByHand having removed the policy in /etc, so that the reader checks
        // below test the package's own file. apt gets five minutes instead of sh()'s default of
        // one.
        const Result install =
            sh(QStringLiteral("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                              "%1 2>&1")
                   .arg(m_container.inside(m_packages + "/dravik-daemon_0.0.14_amd64.deb")),
               300000);
        QVERIFY2(install.code == 0, install.out + install.err);
        QVERIFY(sh(QStringLiteral("test -f %1").arg(kPackagePolicy)).code == 0);
        QVERIFY(waitFor([&] { return value("ActiveState") == "active"; }, 30000));
        readersAndRefusal("s \"STOPPED\"");

        const Result purge = sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y dravik-daemon 2>&1", 300000);
        QVERIFY2(purge.code == 0, purge.out + purge.err);
        // Tests with -e rather than -f, so that nothing of any kind may remain at the path.
        QVERIFY(sh(QStringLiteral("test -e %1").arg(kPackagePolicy)).code != 0);
        QVERIFY(!nameOwned());
    }
};

// Provides a QCoreApplication without a GUI, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestSystemdStatus)
#include "tst_systemdstatus.moc"
