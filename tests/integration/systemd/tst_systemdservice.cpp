#include "SystemdContainer.h"
#include "TunnelRig.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

// The service as an administrator meets it: a Debian system of this machine's release booted with
// systemd as PID 1 (a container, systemd-nspawn), the built daemon installed with "-i" into a product
// folder, started, supervised, confined and updated by systemd itself; then the package, here and on
// Debian 13. The test runs commands inside the container with nsenter; the development backend runs
// in the container's network (its only network is its own loopback).
using namespace systemdtest;

namespace {
const char* const kUnit = "DravikDaemon.service";
const char* const kProductFolder = "/opt/dravik";
// What dvctl prints for a connection the service accepts.
const QByteArray kAccepted = "CONNECTION_TO_DAEMON_ACCEPTED\nsent PING\n";
} // namespace

class TestSystemdService : public QObject
{
    Q_OBJECT

    QString m_daemon = qEnvironmentVariable("DRAVIK_DAEMON");
    QString m_dvctl = qEnvironmentVariable("DRAVIK_DVCTL");
    QString m_backendProgram = qEnvironmentVariable("DRAVIK_DEVBACKEND");
    QString m_files = qEnvironmentVariable("DRAVIK_SYSTEMD_TEST_FILES");
    QString m_buildFolder = qEnvironmentVariable("DRAVIK_BUILD_DIR");
    QString m_packages; // the packages' folder (test-packages)
    QTemporaryDir m_work;
    Container m_container;
    QProcess m_backend;

    Result sh(const QString& command, int timeoutMs = 60000) { return m_container.run(command, timeoutMs); }

    QByteArray value(const QString& property) { return m_container.unitProperty(kUnit, property); }

    QString dvctl() const { return m_container.inside(m_dvctl); }

    QByteArray journal(const QString& priority)
    {
        return sh(QStringLiteral("journalctl --no-pager -o cat -u %1 -p %2").arg(kUnit, priority)).out;
    }

    QString package(const QString& version) const
    {
        return QStringLiteral("%1/dravik-daemon_%2_amd64.deb").arg(m_packages, version);
    }

    QByteArray installedPackage()
    {
        return sh("dpkg-query --show --showformat='${Status} ${Version}' dravik-daemon 2>/dev/null").out;
    }

    QByteArray updaterJournal() { return sh("journalctl --no-pager -o cat -t dravik_updater").out; }

    // One call of the development backend's admin interface; the HTTP status.
    int admin(const QString& method, const QString& path, const QByteArray& body) const
    {
        return admin(m_container, method, path, body);
    }
    // The same for the backend in `container`'s network.
    int admin(const Container& container, const QString& method, const QString& path,
              const QByteArray& body) const
    {
        return container.backendAdmin(m_files, method, path, body);
    }

private slots:
    void initTestCase()
    {
        if (!unmetNeeds().isEmpty())
            QSKIP(qPrintable(unmetNeeds()));
        QVERIFY(m_work.isValid());
        QVERIFY(QFileInfo(m_daemon).isExecutable());

        // The container's root: made once, then taken from the cache.
        QString rootFolder;
        QString error;
        QVERIFY2(containerRoot(m_files, rootFolder, error), qPrintable(error));

        // The packages: built once for this source tree, then taken from the cache. They trust the
        // update key of this build's development backend.
        QElapsedTimer packaging;
        packaging.start();
        QVERIFY2(testPackages(m_files, m_buildFolder, m_packages, error), qPrintable(error));
        qInfo("packages in %s (%lld s)", qPrintable(m_packages), packaging.elapsed() / 1000);

        bool cannotRun = false;
        const bool booted = m_container.boot(rootFolder, {m_buildFolder, m_files, m_packages},
                                             m_work.filePath("nspawn.log"), error, cannotRun);
        if (!booted && cannotRun)
            QSKIP(qPrintable("systemd-nspawn cannot run here: " + error));
        QVERIFY2(booted, qPrintable(error));

        // The development backend, inside the container's network.
        QVERIFY2(m_container.startBackend(m_backend, m_backendProgram, m_buildFolder,
                                          m_work.filePath("backend"), error),
                 qPrintable(error));
        QVERIFY2(m_container.placeProduct(kProductFolder, kUnit, m_daemon, m_files, m_buildFolder, error),
                 qPrintable(error));
    }

    void cleanupTestCase()
    {
        stopProcess(m_backend);
        m_container.shutDown();
    }

    // A second container beside the suite's, as another suite or run would boot it: a unit of the
    // same name runs in each (a main process and a child), and stopping it in one ends all of that
    // one's processes and none of the other's.
    void containersKeepTheirUnitsApart()
    {
        QString root;
        QString error;
        QVERIFY2(containerRoot(m_files, root, error), qPrintable(error));
        Container other;
        bool cannotRun = false;
        QVERIFY2(other.boot(root, {}, m_work.filePath("nspawn-other.log"), error, cannotRun),
                 qPrintable(error));
        QVERIFY(other.machineName() != m_container.machineName());
        const QString start = "systemd-run --quiet --unit=dravik-apart sh -c 'sleep 600 & exec sleep 601'";
        const QString sleeping = "pgrep -c -x sleep";
        for (const Container* container :
             {static_cast<const Container*>(&m_container), static_cast<const Container*>(&other)}) {
            const Result started = container->run(start);
            QVERIFY2(started.code == 0, started.err.constData());
            QVERIFY(waitFor([&] { return container->run(sleeping).out.trimmed() == "2"; }, 10000));
        }

        const Result stopped = other.run("systemctl stop dravik-apart");
        QVERIFY2(stopped.code == 0, stopped.err.constData());
        QVERIFY2(waitFor([&] { return other.run(sleeping).out.trimmed() == "0"; }, 10000),
                 other.run("ps -eo pid,args; journalctl --no-pager -o cat -u dravik-apart").out.constData());
        QCOMPARE(m_container.unitProperty("dravik-apart.service", "ActiveState"), QByteArray("active"));
        QCOMPARE(m_container.run(sleeping).out.trimmed(), QByteArray("2"));
        m_container.run("systemctl stop dravik-apart");
        other.shutDown();
    }

    void installedStartsOnDemandAndIsReadyWhenStartReturns()
    {
        const Result install = sh(QStringLiteral("%1/DvDaemon -i").arg(kProductFolder));
        QCOMPARE(install.code, 0);
        QCOMPARE(install.out,
                 QByteArray("The service DravikDaemon has been installed under: /opt/dravik/DvDaemon\n"));
        QCOMPARE(sh(QStringLiteral("systemctl is-enabled %1").arg(kUnit)).out.trimmed(),
                 QByteArray("disabled"));
        // The group of the users allowed to use the client channel exists now.
        QVERIFY(sh(QStringLiteral("getent group dravik")).out.startsWith("dravik:x:"));

        // Starting returns once the service is ready: a client is accepted at once.
        const Result start = sh(QStringLiteral("%1/DvDaemon && '%2' ping").arg(kProductFolder, dvctl()));
        QVERIFY2(start.code == 0, start.out + start.err);
        QCOMPARE(start.out, kAccepted);

        // Seconds later it still runs, with its data under the service's own folder.
        QThread::sleep(3);
        QCOMPARE(value("ActiveState"), QByteArray("active"));
        QCOMPARE(value("NRestarts"), QByteArray("0"));
        const QByteArray info = journal("info");
        QVERIFY2(info.contains("] INFO: Starting logging at /var/lib/Dravik/log/"), info.constData());
        QCOMPARE(sh("ls /var/lib/Dravik/log | wc -l").out.trimmed(), QByteArray("1"));
    }

    void linesReachTheJournalAtTheirPriority()
    {
        // A line that looks like HTTP ends the connection with an ERROR line.
        QVERIFY(sh("exec 3<>/dev/tcp/127.0.0.1/8712 && printf 'GET / HTTP/1.1\\r\\n' >&3 && sleep 1").code ==
                0);
        QVERIFY(waitFor([&] { return journal("err").contains("] ERROR: "); }, 10000));
        const QByteArray errors = journal("err");
        QVERIFY2(!errors.contains("] INFO: ") && !errors.contains("] DEBUG: "), errors.constData());
        QVERIFY(journal("debug").contains("] DEBUG: Starting daemon"));
        // The log file keeps the plain line format.
        const QByteArray file = sh("cat /var/lib/Dravik/log/*.log").out;
        QVERIFY(file.contains("] ERROR: ") && !file.contains("<3>") && !file.contains("<6>"));
    }

    void restartedAfterAKill_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("dumps");
        QTest::newRow("SIGKILL") << int(SIGKILL) << 0;
        // A crash writes its dump into the service's state folder and is reported.
        QTest::newRow("SIGSEGV") << int(SIGSEGV) << 1;
    }

    void restartedAfterAKill()
    {
        QFETCH(int, signalNumber);
        QFETCH(int, dumps);
        const QByteArray pid = value("MainPID");
        const int restarts = value("NRestarts").toInt();
        QVERIFY(pid.toInt() > 0);
        QCOMPARE(sh(QStringLiteral("kill -%1 %2").arg(signalNumber).arg(QString::fromLatin1(pid))).code, 0);
        QVERIFY2(waitFor(
                     [&] {
                         return value("NRestarts").toInt() == restarts + 1 &&
                                value("ActiveState") == "active";
                     },
                     30000),
                 value("ActiveState").constData());
        QVERIFY(value("MainPID") != pid);
        const Result client = sh(QStringLiteral("'%1' ping").arg(dvctl()));
        QCOMPARE(client.out, kAccepted);
        QCOMPARE(sh("ls /var/lib/Dravik/dumps/*.dmp 2>/dev/null | wc -l").out.trimmed().toInt(), dumps);
        if (dumps > 0)
            QCOMPARE(sh("head -c 4 /var/lib/Dravik/dumps/*.dmp").out, QByteArray("MDMP"));
    }

    void enabledByTheAdministrator()
    {
        QCOMPARE(sh(QStringLiteral("systemctl enable --quiet %1").arg(kUnit)).code, 0);
        QCOMPARE(sh(QStringLiteral("systemctl is-enabled %1").arg(kUnit)).out.trimmed(),
                 QByteArray("enabled"));
        QVERIFY(
            sh(QStringLiteral("test -L /etc/systemd/system/multi-user.target.wants/%1").arg(kUnit)).code ==
            0);
    }

    void exposureBelowFive()
    {
        const Result analysis =
            sh(QStringLiteral("systemd-analyze security --offline=yes --no-pager /etc/systemd/system/%1")
                   .arg(kUnit));
        const QRegularExpressionMatch match =
            QRegularExpression("Overall exposure level for \\S+: (\\d+\\.\\d)")
                .match(QString::fromUtf8(analysis.out));
        QVERIFY2(match.hasMatch(), analysis.out + analysis.err);
        qInfo("exposure %s", qPrintable(match.captured(1)));
        QVERIFY2(match.captured(1).toDouble() < 5.0, qPrintable(match.captured(0)));
    }

    void silentUpdateSurvivesTheStopOfTheService()
    {
        // A signed installer on offer for an inactive user: the service downloads it on its next
        // check and hands it to the updater, whose installer stops and starts the service.
        QCOMPARE(admin("PUT", "/admin/installers/systemd-installer", readFile(m_files + "/installer")), 200);
        QCOMPARE(admin("POST", "/admin/update",
                       R"({"latest_client_version":"0.0.15","installer":"systemd-installer"})"),
                 200);
        QCOMPARE(admin("POST", "/admin/activity", R"({"user_id":1,"is_active":false})"), 200);
        const QByteArray pid = value("MainPID");
        // A user signs in and leaves; the service then polls the backend itself.
        QCOMPARE(sh(QStringLiteral("'%1' init 1 1 dev-password").arg(dvctl())).code, 0);

        QVERIFY2(
            waitFor([&] { return sh("cat /opt/dravik/installer.status 2>/dev/null").out.trimmed() == "0"; },
                    120000),
            sh("cat /opt/dravik/installer.log; journalctl --no-pager -o cat -u DravikDaemon | tail -30").out);
        QCOMPARE(sh("cat /opt/dravik/installer.steps").out, QByteArray("stopped\nstarted\n"));
        // The updater ran in a scope of its own, not in the service's control group.
        const QByteArray cgroup = sh("cat /opt/dravik/updater.cgroup").out;
        QVERIFY2(cgroup.contains(".scope") && !cgroup.contains(kUnit), cgroup.constData());
        // It got the user's credentials through the inherited descriptor.
        QCOMPARE(sh("cat /opt/dravik/handoff.block").out,
                 QByteArray("PASSWORD,ZGV2LXBhc3N3b3Jk#CLIENT,1#USER,1#"));
        // The service runs again, a new process.
        QVERIFY(waitFor([&] { return value("ActiveState") == "active"; }, 30000));
        QVERIFY(value("MainPID") != pid);
        QCOMPARE(sh(QStringLiteral("'%1' ping").arg(dvctl())).out, kAccepted);
    }

    void terminated()
    {
        const Result stop = sh(QStringLiteral("%1/DvDaemon -t").arg(kProductFolder));
        QCOMPARE(stop.code, 0);
        QCOMPARE(stop.err, QByteArray());
        QCOMPARE(value("ActiveState"), QByteArray("inactive"));
    }

    void startWithThePortTakenFails()
    {
        QProcess holder;
        holder.setProcessChannelMode(QProcess::MergedChannels);
        holder.start(
            "nsenter",
            m_container.inNetwork("python3", {"-c", "import socket,time\n"
                                                    "s=socket.socket()\n"
                                                    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                                    "s.bind(('127.0.0.1',8712))\n"
                                                    "s.listen()\n"
                                                    "print('listening',flush=True)\n"
                                                    "time.sleep(600)\n"}));
        QVERIFY(holder.waitForStarted());
        QByteArray said;
        QTRY_VERIFY2_WITH_TIMEOUT((said += holder.readAll()).contains("listening"), said.constData(), 10000);

        const Result start = sh(QStringLiteral("%1/DvDaemon").arg(kProductFolder));
        QCOMPARE(start.code, 252); // -4
        QVERIFY2(start.err.startsWith(
                     "The service DravikDaemon could not start\nJob for DravikDaemon.service failed"),
                 start.err.constData());
        QVERIFY(journal("err").contains("] ERROR: DvDaemon::start: could not listen on 127.0.0.1:8712: The "
                                        "bound address is already in use"));

        // The restart policy applies: once the port is free, systemd brings the service up.
        holder.kill();
        holder.waitForFinished();
        QVERIFY2(waitFor([&] { return value("ActiveState") == "active"; }, 30000),
                 value("ActiveState").constData());
    }

    void uninstallStopsTheRunningService()
    {
        QVERIFY(!value("MainPID").isEmpty() && value("MainPID") != "0");
        const Result uninstall = sh(QStringLiteral("%1/DvDaemon -u").arg(kProductFolder));
        QCOMPARE(uninstall.code, 0);
        QCOMPARE(uninstall.out, QByteArray("The service DravikDaemon has been uninstalled.\n"));
        QVERIFY(sh(QStringLiteral("test -e /etc/systemd/system/%1").arg(kUnit)).code != 0);
        QVERIFY(
            sh(QStringLiteral("test -e /etc/systemd/system/multi-user.target.wants/%1").arg(kUnit)).code !=
            0);
        // No process of the service is left behind.
        QCOMPARE(sh("ps -eo comm= | grep -c '^DvDaemon$'").out.trimmed(), QByteArray("0"));
    }
    // The package takes the place of the hand install: the unit that "-i" wrote goes, with a line
    // that says so, and the package's own unit runs the service, enabled at boot.
    void packageInstalledEnabledAndServing()
    {
        QCOMPARE(sh(QStringLiteral("%1/DvDaemon -i").arg(kProductFolder)).code, 0);
        QElapsedTimer timer;
        timer.start();
        const Result install = sh("DEBIAN_FRONTEND=noninteractive apt-get install -y " +
                                      m_container.inside(package("0.0.14")) + " 2>&1",
                                  300000);
        const qint64 installMs = timer.elapsed();
        QVERIFY2(install.code == 0, install.out + install.err);
        qInfo("apt-get install of the package: %lld ms", installMs);
        QVERIFY2(install.out.contains(
                     "dravik-daemon: removed /etc/systemd/system/DravikDaemon.service (written by "
                     "\"DvDaemon -i\"); the package's unit takes its place"),
                 install.out.constData());
        QVERIFY(sh(QStringLiteral("test -e /etc/systemd/system/%1").arg(kUnit)).code != 0);
        // The package's unit lies under /usr (the same folder as /lib/systemd/system where /usr is merged).
        QCOMPARE(sh("dpkg -L dravik-daemon | grep '\\.service$'").out,
                 QByteArray("/usr/lib/systemd/system/DravikDaemon.service\n"));
        QVERIFY2(value("FragmentPath").endsWith("lib/systemd/system/DravikDaemon.service"),
                 value("FragmentPath").constData());
        QCOMPARE(installedPackage(), QByteArray("install ok installed 0.0.14"));
        QCOMPARE(sh(QStringLiteral("systemctl is-enabled %1").arg(kUnit)).out.trimmed(),
                 QByteArray("enabled"));
        QCOMPARE(value("ActiveState"), QByteArray("active"));
        QCOMPARE(sh("readlink /proc/" + value("MainPID") + "/exe").out.trimmed(),
                 QByteArray("/usr/libexec/dravik/DvDaemon"));
        QCOMPARE(sh("dvctl ping").out, kAccepted);
        QVERIFY(sh(QStringLiteral("getent group dravik")).out.startsWith("dravik:x:"));
    }

    // A signed newer package on offer for an inactive user: the service downloads it, its updater
    // installs it with apt, the package restarts the service, and the new version has the user's
    // session at once (from the block the updater wrote).
    void upgradedBySilentUpdate()
    {
        QCOMPARE(admin("PUT", "/admin/installers/package-0.0.15", readFile(package("0.0.15"))), 200);
        QCOMPARE(admin("POST", "/admin/update",
                       R"({"latest_client_version":"0.0.15","installer":"package-0.0.15"})"),
                 200);
        QCOMPARE(admin("POST", "/admin/activity", R"({"user_id":1,"is_active":false})"), 200);
        const QByteArray pid = value("MainPID");
        QCOMPARE(sh("dvctl init 1 1 dev-password").code, 0);

        QVERIFY2(waitFor(
                     [&] {
                         return installedPackage() == "install ok installed 0.0.15" &&
                                value("ActiveState") == "active" && value("MainPID") != pid;
                     },
                     240000),
                 updaterJournal() + journal("debug").right(3000));
        const QByteArray newPid = value("MainPID");
        QCOMPARE(sh("readlink /proc/" + newPid + "/exe").out.trimmed(),
                 QByteArray("/usr/libexec/dravik/DvDaemon"));
        // The updater says so once apt is done, which may come after the new service is up.
        QVERIFY2(waitFor([&] { return updaterJournal().contains("installed dravik-daemon 0.0.15"); }, 30000),
                 updaterJournal().constData());
        // apt ran in a unit of its own, outside the service's confinement.
        QVERIFY(sh("journalctl --no-pager -o cat -u dravik-update")
                    .out.contains("Setting up dravik-daemon (0.0.15)"));
        // The new process polls the backend with the user's session without any client.
        QVERIFY2(waitFor(
                     [&] {
                         return sh("journalctl --no-pager -o cat _PID=" + newPid)
                             .out.contains("DEBUG: Received a newer DV state");
                     },
                     30000),
                 sh("journalctl --no-pager -o cat _PID=" + newPid).out.constData());
        QCOMPARE(sh("dvctl ping").out, kAccepted);
        // How long the service was away: from leaving "active" to being ready again.
        const qint64 away = value("ActiveEnterTimestampMonotonic").toLongLong() -
                            value("ActiveExitTimestampMonotonic").toLongLong();
        qInfo("service away during the update: %lld ms", away / 1000);
    }

    // A package that fails to install: the updater installs the kept package of the running
    // version again, which runs afterwards.
    void failedUpgradeLeavesTheInstalledVersion()
    {
        QCOMPARE(admin("PUT", "/admin/installers/package-0.0.16", readFile(package("0.0.16"))), 200);
        QCOMPARE(admin("POST", "/admin/update",
                       R"({"latest_client_version":"0.0.16","installer":"package-0.0.16"})"),
                 200);
        QVERIFY2(waitFor([&] { return updaterJournal().contains("dravik-daemon 0.0.15 is installed again"); },
                         240000),
                 updaterJournal() + journal("debug").right(3000));
        // No second attempt while the test goes on.
        QCOMPARE(admin("POST", "/admin/activity", R"({"user_id":1,"is_active":true})"), 200);
        QVERIFY(updaterJournal().contains("dravik-daemon 0.0.16 could not be installed; going back"));
        QCOMPARE(installedPackage(), QByteArray("install ok installed 0.0.15"));
        QVERIFY(waitFor([&] { return value("ActiveState") == "active"; }, 30000));
        QCOMPARE(sh("dvctl ping").out, kAccepted);
    }

    void purgeLeavesNothing()
    {
        const Result purge = sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y dravik-daemon 2>&1", 300000);
        QVERIFY2(purge.code == 0, purge.out + purge.err);
        // dpkg removes every folder that only the package held, and warns of none.
        QVERIFY2(!purge.out.contains("warning"), purge.out.constData());
        QCOMPARE(installedPackage(), QByteArray());
        QCOMPARE(value("LoadState"), QByteArray("not-found"));
        const Result left = sh(
            QStringLiteral("ls -d /usr/lib/systemd/system/%1 /lib/systemd/system/%1 /etc/systemd/system/%1 "
                           "/etc/systemd/system/*.wants/%1 /var/lib/Dravik /var/cache/Dravik "
                           "/usr/libexec/dravik /dev/shm/DravikSharedMemory 2>/dev/null")
                .arg(kUnit));
        QCOMPARE(left.out, QByteArray());
        QCOMPARE(sh("getent group dravik").code, 2);
        QCOMPARE(sh("ps -eo comm= | grep -c -e '^DvDaemon$' -e '^dravik_updater$'").out.trimmed(),
                 QByteArray("0"));
    }

    // The package built here on a booted Debian 13 (its own systemd and systemd-resolved), in the
    // network of a TunnelRig: installed with apt (the container has no network: the root holds the
    // package's dependencies), a user signs in, the backend wants the tunnel, which comes up with the
    // pushed DNS in effect through resolved and carries a ping to the server's tunnel end; the
    // backend takes it down; the purge leaves nothing.
    void packageOnDebian13()
    {
        QString root;
        QString error;
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(containerRoot(m_files, root, error, "trixie"), qPrintable(error));
        qInfo("Debian 13 root ready after %lld s", timer.elapsed() / 1000);
        Container trixie;
        bool cannotRun = false;
        QVERIFY2(trixie.boot(root, {m_buildFolder, m_files, m_packages}, m_work.filePath("nspawn-trixie.log"),
                             error, cannotRun),
                 qPrintable(error));
        const auto in = [&](const QString& command, int timeoutMs = 60000) {
            return trixie.run(command, timeoutMs);
        };
        QCOMPARE(in(". /etc/os-release && echo $VERSION_CODENAME").out, QByteArray("trixie\n"));
        qInfo("%s", in("systemctl --version | head -1").out.trimmed().constData());

        TunnelRig rig;
        QVERIFY2(rig.start(trixie, m_buildFolder, qEnvironmentVariable("DRAVIK_SOURCE_DIR"), m_files,
                           m_work.filePath("trixie-rig"), error),
                 qPrintable(error + rig.serverLog()));
        QVERIFY2(rig.pointResolvedAtLan(error), qPrintable(error));
        QProcess backend;
        struct StopAtEnd
        {
            QProcess& process;
            ~StopAtEnd() { stopProcess(process); }
        } stopBackend{backend};
        QVERIFY2(trixie.startBackend(backend, m_backendProgram, m_buildFolder,
                                     m_work.filePath("trixie-backend"), error),
                 qPrintable(error));
        QVERIFY2(trixie.pointAtBackend(kUnit, m_buildFolder, error), qPrintable(error));

        const Result install = in("DEBIAN_FRONTEND=noninteractive apt-get install -y " +
                                      trixie.inside(package("0.0.14")) + " 2>&1",
                                  300000);
        QVERIFY2(install.code == 0, install.out + install.err);
        QCOMPARE(trixie.unitProperty(kUnit, "ActiveState"), QByteArray("active"));

        // Signed in; the backend wants the tunnel to the VPN server, and the service, polling once the
        // client has gone, brings it up.
        QCOMPARE(in("dvctl init 1 1 dev-password").code, 0);
        QCOMPARE(in("dvctl ping").out, kAccepted);
        const QString journal = QStringLiteral("journalctl --no-pager -o cat -u %1").arg(kUnit);
        const QByteArray applied =
            "TunnelDns: the tunnel's DNS (10.209.0.1; corp.example; every name) in effect "
            "on tun0 through systemd-resolved";
        QCOMPARE(admin(trixie, "POST", "/admin/state",
                       R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":"10.99.0.1"})"),
                 200);
        QVERIFY2(waitFor([&] { return in(journal).out.contains(applied); }, 60000),
                 in(journal + " | grep -v 'older DV state' | tail -40").out);
        QVERIFY(rig.serverAnswersThroughTunnel());
        QCOMPARE(in("getent ahostsv4 probe.example | head -1").out.split(' ').value(0).trimmed(),
                 QByteArray(TunnelRig::kTunnelAnswer));
        QVERIFY(rig.tunnelQueries() > 0);
        const QByteArray link = in("resolvectl status --no-pager tun0").out;
        QVERIFY2(link.contains("DNS Servers: 10.209.0.1") && link.contains("~."), link.constData());

        QCOMPARE(admin(trixie, "POST", "/admin/state", R"({"user_id":1,"client_id":1,"vpn_status":"off"})"),
                 200);
        QVERIFY2(waitFor(
                     [&] {
                         return in(journal).out.contains(
                             "TunnelDns: the tunnel's DNS on tun0 taken back (systemd-resolved)");
                     },
                     60000),
                 in(journal + " | grep -v 'older DV state' | tail -40").out);
        QVERIFY(!rig.serverAnswersThroughTunnel());
        const Result errors = in(journal + " -p err");
        QVERIFY2(errors.out.isEmpty(), errors.out.constData());

        // Every file the package holds, to look for after the purge.
        const QByteArray files =
            in("dpkg -L dravik-daemon | while read -r f; do [ -d \"$f\" ] || echo \"$f\"; done").out;
        QVERIFY(files.contains("/usr/libexec/dravik/DvDaemon\n"));
        const Result purge = in("DEBIAN_FRONTEND=noninteractive apt-get purge -y dravik-daemon 2>&1", 300000);
        QVERIFY2(purge.code == 0, purge.out + purge.err);
        QVERIFY2(!purge.out.contains("warning"), purge.out.constData());
        QCOMPARE(trixie.unitProperty(kUnit, "LoadState"), QByteArray("not-found"));
        const Result left =
            in(QStringLiteral("ls -d /usr/lib/systemd/system/%1 /etc/systemd/system/%1 "
                              "/etc/systemd/system/*.wants/%1 /var/lib/Dravik /var/cache/Dravik "
                              "/usr/libexec/dravik /usr/bin/dvctl /usr/lib/sysusers.d/dravik-daemon.conf "
                              "/usr/share/doc/dravik-daemon /dev/shm/DravikSharedMemory 2>/dev/null")
                   .arg(kUnit));
        QCOMPARE(left.out, QByteArray());
        const Result kept =
            in("while read -r f; do [ -e \"$f\" ] && echo \"$f\"; done <<'EOF'\n" + files + "EOF");
        QVERIFY2(kept.out.isEmpty(), kept.out.constData());
        QCOMPARE(in("getent group dravik").code, 2);
        QCOMPARE(in("pgrep -c '^(DvDaemon|openvpn|dravik_updater)$' || true").out.trimmed(), QByteArray("0"));
        QCOMPARE(trixie.runInNetwork("ip", {"-brief", "link", "show", "type", "tun"}).out, QByteArray());

        qInfo("the Debian 13 row took %lld s", timer.elapsed() / 1000);
    }
};

QTEST_GUILESS_MAIN(TestSystemdService)
#include "tst_systemdservice.moc"
