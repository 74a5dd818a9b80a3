#include "LogCapture.h"
#include "TestFolders.h"
#include "TestHttpsServer.h"
#include "TrustedScratch.h"
#include "net/BackendConfig.h"
#include "platform/LocalUsers.h"
#include "platform/SharedMapping.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <httplib.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Runs the real program with a scratch unit folder and a stand-in systemctl that records its
// arguments and answers from state files: "running", "fail-start", "fail-stop", "stuck" (stays
// running after stop), "fail-reload", "mainpid" (the text that "show" prints).
namespace {
// init() fills in the state folder with QString::arg(), so the script may hold no other "%"
// followed by a digit. Each call is recorded before it is answered, failing ones included. "stop"
// deletes "running", so the next "is-active" exits with 1, unless "stuck" or "fail-stop" prevents
// that. "start" does not create "running"; a test does that itself.
const char* const kFakeSystemctl = R"(#!/bin/sh
dir='%1'
echo "$*" >> "$dir/calls"
case "$1" in
  is-active) [ -f "$dir/running" ]; exit $? ;;
  show) cat "$dir/mainpid" 2>/dev/null; exit 0 ;;
  start) if [ -f "$dir/fail-start" ]; then printf 'Job for unit failed.\nSee the journal.\n' >&2; exit 1; fi
         exit 0 ;;
  stop) if [ -f "$dir/fail-stop" ]; then echo "Unit not loaded." >&2; exit 5; fi
        [ -f "$dir/stuck" ] || rm -f "$dir/running"; exit 0 ;;
  daemon-reload) if [ -f "$dir/fail-reload" ]; then echo "reload failed" >&2; exit 1; fi; exit 0 ;;
esac
exit 0
)";

// Stands in for groupadd: records its arguments; "fail-groupadd" makes it fail.
const char* const kFakeGroupadd = R"(#!/bin/sh
dir='%1'
echo "$*" >> "$dir/groupadd"
if [ -f "$dir/fail-groupadd" ]; then echo "groupadd: cannot lock /etc/group" >&2; exit 10; fi
exit 0
)";

// Compared character by character with the program's output. %1 is the program as it was named on
// the command line.
const char* const kUsage =
    "\n%1 -[i|u|e|s|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

const QString kUnit = QStringLiteral("DravikDaemon.service");

// The socket systemd gives a service of Type=notify (NOTIFY_SOCKET): collects the datagrams sent.
class NotifySocket
{
public:
    explicit NotifySocket(const QString& path) : m_path(path)
    {
        // bind() fails on a path that exists, so a left-over socket file goes first.
        QFile::remove(path);
        // Non-blocking, so that received() can empty the queue and return instead of waiting for
        // the next notice.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        // The structure is zero-filled and the check above leaves at least one byte over, so the
        // copied path stays zero-terminated.
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        QFile::remove(m_path);
    }
    bool isOpen() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // Returns all notices since the socket was opened, not just the new ones: each call adds what
    // is queued to m_messages. A test can therefore call it repeatedly while it waits and still
    // compare the whole list at the end.
    QByteArrayList received()
    {
        char buffer[4096];
        ssize_t n;
        // One recv() takes one datagram, so each list entry is one notice. An empty queue gives -1
        // and ends the loop, while an empty datagram gives 0 and counts as a message.
        while (m_fd >= 0 && (n = ::recv(m_fd, buffer, sizeof buffer, 0)) >= 0)
            m_messages << QByteArray(buffer, int(n));
        return m_messages;
    }

private:
    QString m_path;
    int m_fd = -1;
    QByteArrayList m_messages;
};

// Creates the file or replaces its content. It reports failure also when only part of the content
// was written. Empty content is enough for the flags, whose mere presence counts.
bool touch(const QString& path, const QByteArray& content = QByteArray())
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A missing file and an empty one look the same here. Tests that must tell them apart use
// QFileInfo::exists().
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Compares the whole path and keeps the order of requests(), so first() on the result is the
// earliest one listed for that path.
QList<TestHttpsServer::Received> requestsTo(const TestHttpsServer& server, const QString& path)
{
    QList<TestHttpsServer::Received> found;
    for (const TestHttpsServer::Received& request : server.requests()) {
        if (request.path == path)
            found << request;
    }
    return found;
}

// Expected once in a build without the silent update and not at all in the other;
// silentUpdateBuilt() decides which check applies.
const char* const kNoSilentUpdate =
    "INFO: DvDaemon::start: built without the silent update; new versions come "
    "from the system's package manager.";
} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    // Names the built program only until initTestCase() replaces it with the copy in m_program,
    // which the tests then run.
    QString m_daemon = qEnvironmentVariable("DRAVIK_DAEMON");
    QString m_dvctl = qEnvironmentVariable("DRAVIK_DVCTL");
    TrustedScratch m_program{QStringLiteral("commandline-program")};
    QTemporaryDir m_scratch;
    // This folder, m_state and m_packageUnits are set anew by init(), so a path built from them
    // holds for one test row only.
    QString m_units;
    QString m_state;
    QStringList m_packageUnits; // where the package's unit would lie: /usr/lib/..., /lib/...
    // The process ID keeps test programs that run at the same time from sharing a credential
    // block.
    QString m_mappingName =
        QStringLiteral("DravikTestCommandLine-%1").arg(QCoreApplication::applicationPid());

    // Built on each call, because init() changes the folders between rows. dvctl and the daemon
    // get the same mapping name from here, which is how a session written by one reaches the
    // other.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DRAVIK_TEST_SYSTEMD_UNIT_DIR"), m_units);
        env.insert(QStringLiteral("DRAVIK_TEST_SYSTEMCTL"), m_state + QStringLiteral("/systemctl"));
        env.insert(QStringLiteral("DRAVIK_TEST_GROUPADD"), m_state + QStringLiteral("/groupadd-tool"));
        env.insert(QStringLiteral("DRAVIK_TEST_PACKAGE_UNIT_DIRS"), m_packageUnits.join(QLatin1Char(':')));
        env.insert(QStringLiteral("DRAVIK_TEST_CREDENTIAL_MAPPING"), m_mappingName);
        // The tests may themselves run under systemd, which sets these two variables. Inherited,
        // they would make the daemon serve as a started service where a row expects it to ask
        // systemctl. Tests that want this set them again.
        env.remove(QStringLiteral("INVOCATION_ID"));
        env.remove(QStringLiteral("NOTIFY_SOCKET"));
        return env;
    }

    QStringList calls() const
    {
        return QString::fromUtf8(readAll(m_state + QStringLiteral("/calls"))).split('\n', Qt::SkipEmptyParts);
    }

    // Besides real exit codes, exitCode can be -1000 (not finished) or -2000 (crashed). Both lie
    // outside 0 to 255, so they cannot pass for an expected code.
    struct Result
    {
        int exitCode;
        QString out;
        QString err;
    };

    Result run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        // This is also false for a program that could not be started. On return the QProcess is
        // destroyed, which kills a child that is still running.
        if (!process.waitForFinished(30000))
            return {-1000, QString(), QStringLiteral("did not finish")};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2000,
                QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(m_daemon).isExecutable(), "DRAVIK_DAEMON must name build/DvDaemon");
        // "-i" installs only a program in a trusted place, wherever the sources were cloned.
        QVERIFY(m_program.isValid());
        const QString copy = m_program.filePath(QStringLiteral("DvDaemon"));
        QVERIFY(QFile::copy(m_daemon, copy));
        m_daemon = copy;
        QVERIFY(m_scratch.isValid());
    }

    // Runs before each test function and each of its data rows. Nothing is cleaned up in between:
    // a new numbered folder simply holds no unit, flag or recorded call of an earlier row.
    void init()
    {
        static int round = 0;
        const QString base = m_scratch.filePath(QString::number(++round));
        m_units = base + QStringLiteral("/units");
        m_state = base + QStringLiteral("/state");
        m_packageUnits =
            QStringList{base + QStringLiteral("/usr-lib-units"), base + QStringLiteral("/lib-units")};
        QVERIFY(QDir().mkpath(m_units) && QDir().mkpath(m_state));
        for (const QString& folder : m_packageUnits)
            QVERIFY(QDir().mkpath(folder));
        const QString script = m_state + QStringLiteral("/systemctl");
        QVERIFY(touch(script, QString::fromLatin1(kFakeSystemctl).arg(m_state).toUtf8()));
        // touch() creates a plain file; without the execute permission the daemon could not start
        // the script.
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString groupadd = m_state + QStringLiteral("/groupadd-tool");
        QVERIFY(touch(groupadd, QString::fromLatin1(kFakeGroupadd).arg(m_state).toUtf8()));
        QVERIFY(QFile::setPermissions(groupadd, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // "-i" creates the group of the users allowed to use the client channel where the system lacks it;
    // a group that cannot be created fails the installation.
    void installCreatesTheClientGroup_data()
    {
        QTest::addColumn<bool>("groupaddFails");
        QTest::newRow("created") << false;
        QTest::newRow("groupadd fails") << true;
    }

    void installCreatesTheClientGroup()
    {
        QFETCH(bool, groupaddFails);
        uint gid = 0;
        // Only the result counts; gid is there because the function needs a place to store the
        // number. On a machine with the group no groupadd call is due, so there would be nothing
        // to check.
        if (platform::findGroup(QLatin1String(platform::kClientGroupName), gid))
            QSKIP("this machine has the group already; -i leaves it as it is");
        if (groupaddFails)
            QVERIFY(touch(m_state + QStringLiteral("/fail-groupadd"), ""));
        const Result result = run(m_daemon, {QStringLiteral("-i")});
        QCOMPARE(readAll(m_state + QStringLiteral("/groupadd")), QByteArray("--system dravik\n"));
        // 0xff is how the parent sees an exit status of -1, of which only the low eight bits
        // arrive.
        QCOMPARE(result.exitCode, groupaddFails ? 0xff : 0);
        // The failing row must leave no unit file behind.
        QCOMPARE(QFileInfo::exists(m_units + QLatin1Char('/') + kUnit), !groupaddFails);
        QCOMPARE(result.err, groupaddFails
                                 ? QStringLiteral("The service DravikDaemon could not be installed\n"
                                                  "ERROR: groupadd: cannot lock /etc/group\n")
                                 : QString());
    }

    // The service runs as root: "-i" refuses a program that another user could replace, and one in a
    // folder where any user makes files.
    void installRefusesAnUnsafeFolder_data()
    {
        QTest::addColumn<QString>("parent"); // where the program's folder is made; empty: a trusted place
        QTest::addColumn<int>("mode");       // of the program's folder
        QTest::addColumn<QString>("reason"); // %1: the program's folder
        QTest::newRow("0777 folder") << QString() << 0777
                                     << "%1 is writable by others than its owner (mode 0777)";
        QTest::newRow("0775 folder") << QString() << 0775
                                     << "%1 is writable by others than its owner (mode 0775)";
        // 0755 passes the check on the mode, so this row is refused for the location alone. The
        // message names the program, not just its folder.
        QTest::newRow("in /tmp") << "/tmp" << 0755 << "%1/DvDaemon lies in /tmp";
    }

    void installRefusesAnUnsafeFolder()
    {
        QFETCH(QString, parent);
        QFETCH(int, mode);
        QFETCH(QString, reason);
        TrustedScratch trusted(QStringLiteral("unsafe-product-parent"));
        QVERIFY(trusted.isValid());
        // An empty `parent` stands for the trusted folder, so that in those rows the mode is the
        // only thing wrong.
        QTemporaryDir folder((parent.isEmpty() ? trusted.path() : parent) +
                             QStringLiteral("/unsafe-product-XXXXXX"));
        QVERIFY(folder.isValid());
        // QTemporaryDir makes its folder for the owner alone. chmod() then sets exactly the mode
        // of the row, which the umask would have narrowed had it been given on creation.
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), mode_t(mode)) == 0);
        const QString program = folder.filePath(QStringLiteral("DvDaemon"));
        QVERIFY(QFile::copy(m_daemon, program));
        const Result result = run(program, {QStringLiteral("-i")});
        QCOMPARE(result.exitCode, 0xff);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, QStringLiteral("The service DravikDaemon could not be installed\n"
                                            "ERROR: the service is not installed from a safe folder: ") +
                                 QString(reason).arg(folder.path()) + QLatin1Char('\n'));
        QVERIFY(!QFileInfo::exists(m_units + QLatin1Char('/') + kUnit));
        QVERIFY(!QFileInfo::exists(m_state + QStringLiteral("/calls")));
    }

    // While the product's package is installed its unit owns the service: a unit that "-i" wrote to
    // the administrator's folder would hide it. Nothing is written, created or reloaded.
    void installRefusedWhileThePackageOwnsTheService_data()
    {
        QTest::addColumn<int>("folder"); // in m_packageUnits
        QTest::newRow("/usr/lib/systemd/system") << 0;
        QTest::newRow("/lib/systemd/system of older packages") << 1;
    }

    void installRefusedWhileThePackageOwnsTheService()
    {
        QFETCH(int, folder);
        const QString packageUnit = m_packageUnits.at(folder) + QLatin1Char('/') + kUnit;
        // The file's presence in one of the two folders is what matters; the other folder stays
        // empty.
        QVERIFY(touch(packageUnit, "[Unit]\n"));
        const Result result = run(m_daemon, {QStringLiteral("-i")});
        QCOMPARE(result.exitCode, 0xff);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, QStringLiteral("The service DravikDaemon could not be installed\n"
                                            "ERROR: the installed package owns the service (%1): the package "
                                            "manager installs and removes it\n")
                                 .arg(packageUnit));
        QVERIFY(!QFileInfo::exists(m_units + QLatin1Char('/') + kUnit));
        QVERIFY(!QFileInfo::exists(m_state + QStringLiteral("/calls")));
        // The refusal comes before the client group is dealt with, so groupadd is not run either.
        QVERIFY(!QFileInfo::exists(m_state + QStringLiteral("/groupadd")));
        QCOMPARE(readAll(packageUnit), QByteArray("[Unit]\n"));
    }

    // The session that "dvctl write-credentials" leaves for the service's start reaches the backend
    // as written: the password's Base64 form as it stands, "+", "/" and "=" included. The build
    // without the silent update asks the backend for no new version and says so once at start; the
    // normal build asks every 3 s beside the status polls every second.
    void sessionFromTheBlockPollsTheBackend()
    {
        QVERIFY2(QFileInfo(m_dvctl).isExecutable(), "DRAVIK_DVCTL must name build/dvctl");
        const QString password = QStringLiteral("p?\?>>~w");
        const QByteArray base64 = password.toUtf8().toBase64();
        QVERIFY(base64.contains('+') && base64.contains('/') && base64.contains('='));

        TestHttpsServer backend;
        // Status 204 has no content, so the daemon gets nothing to act on and just goes on
        // polling.
        const auto noNews = [](const httplib::Request&, httplib::Response& res) { res.status = 204; };
        backend.server().Get("/api/v1/status", noNews);
        backend.server().Post("/api/v1/client_version", noNews);
        QVERIFY(backend.start());

        // Another test may have left a block under this name. The new one must be written before
        // the daemon starts, since the daemon takes its session from it at the start.
        platform::removeNamedMapping(m_mappingName);
        const Result written = run(m_dvctl, {QStringLiteral("write-credentials"), QStringLiteral("3"),
                                             QStringLiteral("7"), password});
        QCOMPARE(written.err, QString());
        QCOMPARE(written.exitCode, 0);

        QProcessEnvironment env = environment();
        // These two go to the daemon only; dvctl above ran without them.
        env.insert(QStringLiteral("DRAVIK_BACKEND_URL"), backend.baseUrl());
        env.insert(QStringLiteral("DRAVIK_BACKEND_CA"), backend.caFile());
        QProcess daemon;
        daemon.setProcessEnvironment(env);
        LogCapture log(daemon);
        daemon.start(m_daemon, {QStringLiteral("-e")});
        QVERIFY(daemon.waitForStarted());
        // Serves as a scope guard: a shared_ptr runs its deleter even for a null pointer. It is
        // declared after `daemon` and `log` and so runs before they are destroyed, also when a
        // failed check leaves the function early.
        const std::shared_ptr<void> stop(nullptr, [&daemon](void*) {
            ::kill(pid_t(daemon.processId()), SIGTERM);
            daemon.waitForFinished(10000);
        });

        QTRY_VERIFY_WITH_TIMEOUT(!requestsTo(backend, QStringLiteral("/api/v1/status")).isEmpty(), 10000);
        const TestHttpsServer::Received poll = requestsTo(backend, QStringLiteral("/api/v1/status")).first();
        // Compared with the Base64 text itself, so a password that was decoded, encoded again
        // differently or percent-escaped on its way would show.
        QCOMPARE(poll.headers.value(QStringLiteral("x-dv-password")), QString::fromLatin1(base64));
        QCOMPARE(poll.headers.value(QStringLiteral("x-dv-user-id")), QStringLiteral("3"));
        QCOMPARE(poll.headers.value(QStringLiteral("x-dv-client-id")), QStringLiteral("7"));

        if (silentUpdateBuilt()) {
            QTRY_VERIFY_WITH_TIMEOUT(!requestsTo(backend, QStringLiteral("/api/v1/client_version")).isEmpty(),
                                     10000);
            QCOMPARE(requestsTo(backend, QStringLiteral("/api/v1/client_version"))
                         .first()
                         .headers.value(QStringLiteral("x-dv-password")),
                     QString::fromLatin1(base64));
            QCOMPARE(log.countContaining(QLatin1String(kNoSilentUpdate)), 0);
        } else {
            // Six status polls span five seconds: the update poller would have asked by then.
            QTRY_VERIFY_WITH_TIMEOUT(requestsTo(backend, QStringLiteral("/api/v1/status")).size() >= 6,
                                     15000);
            QCOMPARE(requestsTo(backend, QStringLiteral("/api/v1/client_version")).size(), 0);
            QCOMPARE(log.countContaining(QLatin1String(kNoSilentUpdate)), 1);
        }
        QVERIFY(daemon.state() == QProcess::Running);
    }

    void cleanupTestCase() { platform::removeNamedMapping(m_mappingName); }

    // A row holds the arguments, the state before the run and what must be seen after it. Exit
    // codes are written as signed numbers, which modes() reduces to what a parent process
    // receives. "calls" is the complete list in order, so a call too many fails the row just like
    // a missing one.
    void modes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QStringList>("stateFiles");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out"); // %1: the program path, %2: the executable's absolute path
        QTest::addColumn<QString>("err");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("installedAfter");

        const QString isActive = QStringLiteral("is-active --quiet ") + kUnit;
        const QString stop = QStringLiteral("stop ") + kUnit;
        const QString start = QStringLiteral("start ") + kUnit;
        const QString show = QStringLiteral("show --property=MainPID --value ") + kUnit;
        const QString reload = QStringLiteral("daemon-reload");
        const QString version = QStringLiteral("The service\n\tDravikDaemon\n\t%1\n\n");
        const QString couldNotStop = QStringLiteral("The service could not be stopped. (%1)\n");
        const QStringList none;

        QTest::newRow("-h") << QStringList{"-h"} << false << none << 0 << kUsage << "" << none << false;
        QTest::newRow("-help") << QStringList{"-help"} << true << none << 0 << kUsage << "" << none << true;
        // "-v" asks systemctl whether the service runs even when there is no unit file; the two
        // halves of the status line are found out separately.
        QTest::newRow("-v absent") << QStringList{"-v"} << false << none << 0
                                   << version + "is not installed and not running\n\n"
                                   << "" << QStringList{isActive} << false;
        QTest::newRow("-version running") << QStringList{"-version"} << true << QStringList{"running"} << 0
                                          << version + "is installed and running\n\n"
                                          << "" << QStringList{isActive} << true;
        // Installing reloads systemd's units but neither enables nor starts the service. A
        // groupadd call would go to a record of its own and does not show in this list.
        QTest::newRow("-i") << QStringList{"-i"} << false << none << 0
                            << "The service DravikDaemon has been installed under: %2\n"
                            << "" << QStringList{reload} << true;
        QTest::newRow("-install twice") << QStringList{"-install"} << true << none << 0 << ""
                                        << "The service DravikDaemon is already installed\n"
                                        << none << true;
        // The unit is written before the reload, so a failed reload has to take it away again: no
        // unit is left at the end.
        QTest::newRow("-i reload fails")
            << QStringList{"-i"} << false << QStringList{"fail-reload"} << -1 << ""
            << "The service DravikDaemon could not be installed\nERROR: reload failed\n"
            << QStringList{reload} << false;
        // Copied into the unit, the line break would begin a second directive. The name is refused
        // with no systemctl call and no unit written.
        QTest::newRow("-i account injecting a line")
            << QStringList{"-i", "nobody\nExecStartPre=/bin/sh", "secret"} << false << none << -1 << ""
            << "The service DravikDaemon could not be installed\n"
               "ERROR: not a user name: nobody\nExecStartPre=/bin/sh\n"
            << none << false;
        // Stopped (and disabled) before its unit goes, so that no process is left out of reach.
        const QString disable = QStringLiteral("disable --quiet ") + kUnit;
        QTest::newRow("-u") << QStringList{"-u"} << true << none << 0
                            << "The service DravikDaemon has been uninstalled.\n"
                            << "" << QStringList{stop, disable, reload} << false;
        // The calls are the same as for a stopped service: "-u" stops the unit without asking
        // first whether it runs.
        QTest::newRow("-u running") << QStringList{"-u"} << true << QStringList{"running"} << 0
                                    << "The service DravikDaemon has been uninstalled.\n"
                                    << "" << QStringList{stop, disable, reload} << false;
        // A refused stop ends the removal. Neither "disable" nor the reload follows, and the unit
        // stays, so the service can still be managed.
        QTest::newRow("-u stop refused")
            << QStringList{"-u"} << true << QStringList{"running", "fail-stop"} << -1 << ""
            << "The service DravikDaemon could not be uninstalled\n"
            << QStringList{stop} << true;
        QTest::newRow("-uninstall absent") << QStringList{"-uninstall"} << false << none << 0 << ""
                                           << "The service DravikDaemon is not installed\n"
                                           << none << false;
        QTest::newRow("-t") << QStringList{"-t"} << true << QStringList{"running"} << 0 << ""
                            << "" << QStringList{stop, isActive} << true;
        // "-t" reports this on standard error only; its exit code is 0 here and in the two rows
        // that follow. After a refused stop the state is not asked for.
        QTest::newRow("-terminate refused")
            << QStringList{"-terminate"} << true << QStringList{"fail-stop"} << 0 << ""
            << couldNotStop.arg("Unit not loaded.") << QStringList{stop} << true;
        QTest::newRow("-t absent") << QStringList{"-t"} << false << none << 0 << ""
                                   << couldNotStop.arg("the service is not installed") << none << false;
        // The service that will not stop is asked about ten times before the program gives up,
        // which makes eleven calls with the "stop" in front.
        QStringList tenChecks{stop};
        for (int i = 0; i < 10; ++i)
            tenChecks << isActive;
        QTest::newRow("-t keeps running")
            << QStringList{"-t"} << true << QStringList{"running", "stuck"} << 0 << ""
            << couldNotStop.arg("the service is still running") << tenChecks << true;
        // These options are accepted without output, without a systemctl call and with exit code
        // 0, even while the service runs.
        for (const char* argument : {"-p", "-pause", "-r", "-resume"})
            QTest::newRow(argument) << QStringList{argument} << true << QStringList{"running"} << 0 << ""
                                    << "" << none << true;
        // 128 here and -1 in the next row are dropped before systemctl is asked anything, although
        // the service counts as running.
        QTest::newRow("-c above 127") << QStringList{"-c", "128"} << true << QStringList{"running"} << 0 << ""
                                      << "" << none << true;
        QTest::newRow("-c negative") << QStringList{"-command", "-1"} << true << QStringList{"running"} << 0
                                     << ""
                                     << "" << none << true;
        QTest::newRow("-c not running") << QStringList{"-c", "5"} << true << none << 0 << ""
                                        << "" << QStringList{isActive} << true;
        // No "mainpid" file exists, so "show" prints nothing and there is no process to send the
        // code to. The program still ends quietly with 0.
        QTest::newRow("-c defaults to 0, no main process")
            << QStringList{"-c"} << true << QStringList{"running"} << 0 << ""
            << "" << QStringList{isActive, show} << true;
        QTest::newRow("no argument starts the unit") << QStringList{} << true << none << 0 << ""
                                                     << "" << QStringList{start} << true;
        // systemctl's account of the failure follows.
        QTest::newRow("no argument, start fails")
            << QStringList{} << true << QStringList{"fail-start"} << -4 << ""
            << "The service DravikDaemon could not start\nJob for unit failed.\nSee the journal.\n"
            << QStringList{start} << true;
        // An unknown argument is handled like none at all. The start is requested even without a
        // unit file; finding fault with that is left to systemctl.
        QTest::newRow("unknown argument, start fails")
            << QStringList{"-x"} << false << QStringList{"fail-start"} << -4 << ""
            << "The service DravikDaemon could not start\nJob for unit failed.\nSee the journal.\n"
            << QStringList{start} << false;
    }

    void modes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, installed);
        QFETCH(QStringList, stateFiles);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QStringList, calls);
        QFETCH(bool, installedAfter);

        const QString unitFile = m_units + QLatin1Char('/') + kUnit;
        // The content does not matter to these rows. They need the file to exist, as this is what
        // makes the service count as installed.
        if (installed)
            QVERIFY(touch(unitFile, "[Unit]\n"));
        for (const QString& name : stateFiles)
            QVERIFY(touch(m_state + QLatin1Char('/') + name, name == "mainpid" ? "0\n" : ""));

        const Result result = run(m_daemon, arguments);
        // replace() leaves a text without placeholders as it is. Both placeholders become the same
        // path here, because the program is started by its full path; the next test covers a
        // relative one.
        QCOMPARE(result.out, QString(out).replace("%1", m_daemon).replace("%2", m_daemon));
        QCOMPARE(result.err, err);
        // Only the low eight bits of an exit status reach the parent: -1 arrives as 255 and -4 as
        // 252.
        QCOMPARE(result.exitCode, exitCode & 0xff);
        QCOMPARE(this->calls(), calls);
        QCOMPARE(QFileInfo::exists(unitFile), installedAfter);
    }

    void programPathIsTheOneOnTheCommandLine()
    {
        // Started by a relative path, the program must show just that path in its help and not the
        // absolute one it could work out.
        const QString relative = QDir(QDir::currentPath()).relativeFilePath(m_daemon);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(relative, {QStringLiteral("-h")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardOutput()),
                 QString::fromLatin1(kUsage).arg(relative));
    }

    void installedUnitPassesVerification_data()
    {
        QTest::addColumn<QString>("folderName");
        QTest::newRow("build folder") << QString();
        // A blank would split an unquoted path, "%" begins a specifier in unit files and "$" a
        // variable in command lines.
        QTest::newRow("space, percent and dollar") << QStringLiteral("my bin%d$HOME");
    }

    void installedUnitPassesVerification()
    {
        // Checks the installed unit twice: line by line against the expected text, then with
        // systemd's own tool, which also notices mistakes that the chosen lines do not cover.
        QFETCH(QString, folderName);
        QString program = m_daemon;
        // In a trusted place: "-i" refuses a program in /tmp.
        TrustedScratch parent(QStringLiteral("unit-check"));
        QVERIFY(parent.isValid());
        if (!folderName.isEmpty()) {
            const QString folder = parent.filePath(folderName);
            QVERIFY(QDir().mkpath(folder));
            program = folder + QStringLiteral("/DvDaemon");
            QFile::remove(program);
            QVERIFY(QFile::copy(m_daemon, program));
        }
        const Result result = run(program, {QStringLiteral("-i")});
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        const QString unitFile = m_units + QLatin1Char('/') + kUnit;
        // "%%" stands for one percent sign in a unit file, so the folder "my bin%d$HOME" must
        // appear as "my bin%%d$HOME", with the dollar unchanged. The folder for ReadWritePaths is
        // cut from the text already doubled and so needs no second replacement.
        QString quoted = program;
        quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
        const QString folder = QFileInfo(quoted).path();
        const QStringList lines = QString::fromUtf8(readAll(unitFile)).split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("[Unit]"));
        for (const QString& line :
             {QStringLiteral("Description=Dravik Daemon"), QStringLiteral("ExecStart=\"%1\"").arg(quoted),
              QStringLiteral("ReadWritePaths=\"%1\"").arg(folder), QStringLiteral("Type=notify"),
              QStringLiteral("WantedBy=multi-user.target")})
            QVERIFY2(lines.contains(line), qPrintable(line));

        // systemd's own checker must accept it; first make sure that the checker works here at all.
        const QString control = m_scratch.filePath(QStringLiteral("control.service"));
        QVERIFY(touch(control, "[Unit]\nDescription=control\n\n[Service]\nExecStart=/bin/true\n"));
        QProcess check;
        check.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), control});
        // If even this minimal unit is not accepted, the tool or its surroundings are the cause,
        // and a verdict on the installed unit would mean nothing.
        if (!check.waitForFinished(30000) || check.exitStatus() != QProcess::NormalExit ||
            check.exitCode() != 0)
            QSKIP("systemd-analyze verify cannot run here");
        check.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), unitFile});
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
    }

    void servesUntilTerminated_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("variable"); // set as systemd sets it for its services
        QTest::addColumn<bool>("withoutHome");
        QTest::newRow("-e") << QStringList{"-e"} << QString() << false;
        QTest::newRow("-exec") << QStringList{"-exec"} << QString() << false;
        QTest::newRow("started by systemd") << QStringList{} << "INVOCATION_ID" << false;
        // systemd's socket for readiness notices; the service says READY=1 once it serves.
        QTest::newRow("started by systemd, notify socket") << QStringList{"-x"} << "NOTIFY_SOCKET" << false;
        // A system service: no HOME, no XDG_DATA_HOME; per-user data goes beside the common data.
        QTest::newRow("started by systemd, no HOME") << QStringList{} << "INVOCATION_ID" << true;
    }

    // Follows one daemon from its start through a client connection and a control code to its end
    // by SIGTERM, then checks that it asked for no start of the unit and sent just the notices
    // due.
    void servesUntilTerminated()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, variable);
        QFETCH(bool, withoutHome);
        // The log line awaited below appears only when no session waits in the block, and another
        // test may have left one.
        platform::removeNamedMapping(m_mappingName);
        QProcess daemon;
        QProcessEnvironment env = environment();
        NotifySocket notices(m_state + QStringLiteral("/notify"));
        if (variable == QLatin1String("NOTIFY_SOCKET")) {
            QVERIFY(notices.isOpen());
            // Here the value matters, as the daemon sends its notices to this path. For
            // INVOCATION_ID below, being set is enough.
            env.insert(variable, notices.path());
        } else if (!variable.isEmpty()) {
            env.insert(variable, QStringLiteral("1"));
        }
        if (withoutHome) {
            env.remove(QStringLiteral("HOME"));
            env.remove(QStringLiteral("XDG_DATA_HOME"));
        }
        daemon.setProcessEnvironment(env);
        LogCapture daemonLog(daemon);
        daemon.start(m_daemon, arguments);
        QVERIFY(daemon.waitForStarted());
        // Once this line is there the start lines have been written too, so the output collected
        // so far can be checked.
        QVERIFY(daemonLog.waitFor("INFO: DvDaemon::init: no password found in shared memory.") >= 0);
        const QByteArray output = daemonLog.lines().join('\n').toUtf8();
        QVERIFY(output.contains("DEBUG: Starting daemon"));
        QVERIFY2(!output.contains("ERROR"), output.constData());
        const QString logFolder = m_folders.commonRoot() + QStringLiteral("/Dravik/log");
        QVERIFY(output.contains("INFO: Starting logging at " + logFolder.toUtf8()));
        QCOMPARE(QDir(logFolder).entryList(QDir::Files).size(), 1);

        if (notices.isOpen() && variable == QLatin1String("NOTIFY_SOCKET")) {
            // Ready only once the client channel listens: a client is accepted right away.
            QTRY_VERIFY_WITH_TIMEOUT(notices.received().join('\n').contains("READY=1"), 10000);
            QTcpSocket first;
            first.connectToHost(QHostAddress::LocalHost, 8712);
            QVERIFY(first.waitForConnected(5000));
        }

        QTcpSocket client;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Asking again during an attempt would disturb it, so a new one begins only after
                // the last has failed. This covers the time until the port is open, which the rows
                // without a notify socket have no other sign of.
                if (client.state() == QAbstractSocket::UnconnectedState)
                    client.connectToHost(QHostAddress::LocalHost, 8712);
                return client.waitForConnected(200);
            }(),
            10000);
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine(), 10000);
        // Only the common beginning is compared. In the notify row `first` has just closed, and
        // the daemon may or may not have noticed, so being accepted and being refused are both
        // fine.
        QVERIFY(client.readLine().startsWith("CONNECTION_TO_DAEMON_"));

        // A control code reaches the running service without ending it.
        QVERIFY(touch(m_state + QStringLiteral("/running")));
        QVERIFY(touch(m_state + QStringLiteral("/mainpid"), QByteArray::number(daemon.processId())));
        const Result command = run(m_daemon, {QStringLiteral("-c"), QStringLiteral("5")});
        QCOMPARE(command.exitCode, 0);
        // One "is-active" and one "show"; the code itself then goes to the process without
        // systemctl.
        QCOMPARE(calls().size(), 2);
        QVERIFY(daemon.state() == QProcess::Running);

        ::kill(pid_t(daemon.processId()), SIGTERM);
        QVERIFY(daemon.waitForFinished(10000));
        // Death by the signal itself would count as a crash. NormalExit with code 0 means that the
        // daemon handled SIGTERM and shut down in order.
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        QVERIFY(!calls().contains(QStringLiteral("start ") + kUnit)); // served itself
        // The daemon has ended, but its datagrams stay queued in the test's socket. There must be
        // exactly two, readiness first and stopping last; without the variable there must be none.
        if (variable == QLatin1String("NOTIFY_SOCKET"))
            QCOMPARE(notices.received(), QByteArrayList({"READY=1\nSTATUS=Serving the client channel on "
                                                         "127.0.0.1:8712",
                                                         "STOPPING=1"}));
        else
            QVERIFY(notices.received().isEmpty());
    }

    // Without its client channel the service fails: the console run ends with a failure status and
    // the service manager is never told it is ready (so its start fails and it is restarted).
    void failsWhenThePortIsTaken_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("notify");
        QTest::newRow("-e") << QStringList{"-e"} << false;
        QTest::newRow("started by systemd") << QStringList{} << true;
    }

    void failsWhenThePortIsTaken()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, notify);
        QTcpServer taken;
        // Held until the end of the function, so the daemon cannot get the port at any point of
        // its run.
        QVERIFY2(taken.listen(QHostAddress::LocalHost, 8712), qPrintable(taken.errorString()));
        NotifySocket notices(m_state + QStringLiteral("/notify"));
        QVERIFY(notices.isOpen());
        QProcess daemon;
        QProcessEnvironment env = environment();
        // The notify row passes no argument: the variable alone makes the program serve. In the
        // "-e" row the socket stays unknown to it.
        if (notify)
            env.insert(QStringLiteral("NOTIFY_SOCKET"), notices.path());
        daemon.setProcessEnvironment(env);
        daemon.start(m_daemon, arguments);
        // No signal is sent; the daemon must give up by itself within the time limit.
        QVERIFY(daemon.waitForFinished(20000));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 1);
        const QByteArray output = daemon.readAllStandardOutput();
        QVERIFY2(output.contains("] ERROR: DvDaemon::start: could not listen on 127.0.0.1:8712: "
                                 "The bound address is already in use\n"),
                 output.constData());
        // Neither a readiness nor a stopping notice may have been sent, as the service never got
        // as far as serving.
        QVERIFY(notices.received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
