#include "LogCapture.h"
#include "TestFolders.h"
#include "VpnTestCertificates.h"
#include "channel/ServerSocket.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"
#include "vpn/VpnConnector.h"

#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/types.h>

namespace {
// These texts must match the connector's log lines exactly, since the tests have no other sign of
// most steps. Some are beginnings that a test completes: kRestarting is followed by the delay, as
// in "200 ms", and kStart by the joined arguments.
const QString kStart = QStringLiteral("INFO: Starting VPN process: with args ");
const QString kPrompt = QStringLiteral("DEBUG: VpnConnector: answering OVPN management password prompt");
const QString kAccepted = QStringLiteral("DEBUG: VpnConnector: OVPN management password accepted");
const QString kStateOn = QStringLiteral("DEBUG: VpnConnector: sending management command: state on");
const QString kHoldRelease = QStringLiteral("DEBUG: VpnConnector: sending management command: hold release");
const QString kSigterm = QStringLiteral("DEBUG: VpnConnector: sending management command: signal SIGTERM");
const QString kCleaning = QStringLiteral("DEBUG: Cleaning up OVPN's QProcess...");
const QString kTerminated = QStringLiteral("INFO: Previous OVPN connection successfully terminated");
const QString kRestarting = QStringLiteral("INFO: VpnConnector: restarting OVPN in ");
const QString kRetrying =
    QStringLiteral("DEBUG: VpnConnector: OVPN control socket not listening yet, retrying in ");
const QString kSigtermDropped =
    QStringLiteral("ERROR: OVPN control socket closed, not sending management command: signal SIGTERM");
const QString kSystemSigterm = QStringLiteral(
    "INFO: VpnConnector: OVPN control socket not usable, ending the OVPN process with SIGTERM");
const QString kKilling = QStringLiteral("ERROR: VpnConnector: OVPN process still running ");

// The same id goes into LocalStateHolder, into the INITIALIZE line and into the key of the
// client's own entry in a state. If these differed, the connector would treat the entry as another
// client's and ignore it.
const int kClientId = 42;

// Back-off from 200 ms up to 800 ms, and 300 ms between SIGTERM and SIGKILL. Several tests have
// these numbers written into their expected log lines and rows, so a change here has to be made
// there too.
VpnConnectorSettings quickSettings()
{
    VpnConnectorSettings s;
    s.restartInitialDelayMs = 200;
    s.restartMaximumDelayMs = 800;
    s.killDelayMs = 300;
    return s;
}

// The program's path comes from the environment. It never opens the management port, which suits
// tests that need a running child but no openvpn; their teardown takes at least the 300 ms kill
// delay once the child ignores SIGTERM.
VpnConnectorSettings ignorerSettings()
{
    VpnConnectorSettings s = quickSettings();
    s.program = QString::fromLocal8Bit(qgetenv("DRAVIK_SIGTERM_IGNORER"));
    return s;
}

bool processIsGone(qint64 pid)
{
    // Signal 0 tests for the process without sending anything. A child that has exited but was not
    // yet waited for still counts as existing, so true also means that it was reaped. The check
    // for pid > 0 matters because kill() takes 0 and negative numbers as process groups.
    return pid > 0 && ::kill(pid_t(pid), 0) != 0;
}

QFileDevice::Permissions modeOf(const QString& path)
{
    // Only the bits that the file system keeps (Qt adds the "User" copies of the owner bits).
    return QFileInfo(path).permissions() &
           (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
            QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// Disconnects and waits for the teardown to complete.
bool shutDown(VpnConnector& connector, LogCapture& log)
{
    // Taken before the disconnect, so that a termination line from an earlier attempt in the same
    // log cannot satisfy the wait.
    const int from = log.size();
    connector.disconnectFromVpn();
    return log.waitFor(kTerminated, from) >= 0 && !connector.process();
}

// Builds a state as the server would send it. The version must be one letter followed by digits,
// because the rest of it becomes the numeric timestamp: "v3" gives status_version "v3" and
// timestamp 3. The address and the clients are pasted in unescaped, so clients has to be a
// complete JSON object.
rapidjson::Document stateDocument(const QByteArray& version, const QByteArray& vpnIp,
                                  const QByteArray& clients)
{
    const QByteArray json = R"({"max_vpn_connections":1,"current_vpn_connections":0,)"
                            R"("max_dravik_connections":1,"current_dravik_connections":0,)"
                            R"("vpn_status":"on","status_version":")" +
                            version + R"(","timestamp":)" + version.mid(1) + R"(,"vpn_ip":")" + vpnIp +
                            R"(","connected_clients":)" + clients + "}";
    rapidjson::Document d;
    // Parse copies the strings into the document, so the result stays valid after the local byte
    // array is gone.
    d.Parse(json.constData());
    return d;
}
} // namespace

// Each test makes its own LogCapture before its connector. The connector is therefore destroyed
// first, and the capture is still there for anything logged during its destruction.
class TestVpnConnector : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_folders = std::make_unique<TestFolders>();
        // The INITIALIZE line in clientLinesDriveTheTunnel repeats these three values; they have
        // to stay the same in both places.
        LocalStateHolder::create(7, kClientId, QStringLiteral("secret"));
        m_certificates = std::make_unique<VpnTestCertificates>();
        QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->error()));
        QVERIFY(m_certificates->installClientFiles());
        // With the environment variable unset or wrong, the run stops here with a clear failure
        // instead of timing out later in each test that uses the program.
        QVERIFY(QFileInfo(ignorerSettings().program).isExecutable());
    }

    void cleanupTestCase() { LocalStateHolder::destroy(); }

    // The whole life of one attempt against the real openvpn, held on its management port.
    void attemptLifeWithRealOpenvpn()
    {
        LogCapture log;
        VpnConnector connector(quickSettings());
        // The timer only runs while a step waits for time: not before a tunnel is wanted.
        QVERIFY(!connector.isTicking());
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        // The process object exists as soon as connectToVpn returns, before any event is handled,
        // so the arguments can be read at once.
        QVERIFY(connector.process());
        QVERIFY(connector.isTicking());

        DataStore* store = DataStore::instance();
        const QStringList arguments = connector.process()->arguments();
        // Positions in the argument list that the tests rely on: 3 is the management port, 4 the
        // password file, 11 the server address. An option inserted before one of them shifts these
        // lookups here and in the other tests.
        const QString passwordFile = arguments.value(4);
        // The order counts as well as the content. The port and the password file differ between
        // attempts and are taken from the connector, so this comparison says nothing about their
        // values; the checks after it do. --management-hold makes openvpn wait for the "hold
        // release" that the test looks for later.
        const QStringList expected{"--management-hold",
                                   "--management",
                                   "127.0.0.1",
                                   QString::number(connector.managementPort()),
                                   passwordFile,
                                   "--client",
                                   "--dev",
                                   "tun",
                                   "--proto",
                                   "udp",
                                   "--remote",
                                   "127.0.0.1",
                                   "28282",
                                   "--resolv-retry",
                                   "infinite",
                                   "--nobind",
                                   "--persist-key",
                                   "--persist-tun",
                                   "--ca",
                                   store->caCertificatePath(),
                                   "--cert",
                                   store->clientCertificatePath(),
                                   "--key",
                                   store->clientKeyPath(),
                                   "--remote-cert-tls",
                                   "server",
                                   "--comp-lzo",
                                   "--verb",
                                   "3",
                                   "--management-up-down",
                                   "--up-restart"};
        QCOMPARE(arguments, expected);
        QVERIFY(connector.managementPort() > 0);
        QCOMPARE(log.countContaining(kStart + expected.join(' ')), 1);

        // The password file is private while it exists and goes once openvpn has taken the password.
        const QString passwordFolder = QFileInfo(passwordFile).path();
        QCOMPARE(modeOf(passwordFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(modeOf(passwordFolder),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The password has to be read before the first wait: by the time the hold is released, the
        // file and its folder are gone.
        QFile file(passwordFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString password = QString::fromLatin1(file.readAll()).trimmed();
        QVERIFY(password.size() >= 32);

        // Waiting for the last step first means the earlier ones are already in the log, so a
        // plain find is enough for them.
        const int release = log.waitFor(kHoldRelease);
        QVERIFY2(release >= 0, qPrintable(log.dump()));
        const int prompt = log.find(kPrompt);
        const int accepted = log.find(kAccepted);
        const int stateOn = log.find(kStateOn);
        // A line that is missing has index -1 and breaks the chain, so one comparison checks both
        // presence and order. "state on" must come directly before "hold release", with no entry
        // between them: once released, openvpn goes on, and state reports have to be switched on
        // by then.
        QVERIFY(prompt >= 0 && prompt < accepted && accepted < stateOn && stateOn + 1 == release);
        QVERIFY(!QFileInfo::exists(passwordFile));
        QVERIFY(!QFileInfo::exists(passwordFolder));
        // The log includes the start line with its arguments, so this also shows that the command
        // line carries the path of the file and not the password.
        QVERIFY(!log.dump().contains(password));

        // Released: nothing waits for time, and a second request changes nothing visible.
        QVERIFY(!connector.isTicking());
        QProcess* child = connector.process();
        const qint64 pid = child->processId();
        connector.connectToVpn(QStringLiteral("localhost"));
        QCOMPARE(connector.process(), child);
        QCOMPARE(log.countContaining(kStart), 1);
        QCOMPARE(log.countContaining(kHoldRelease), 1);
        QCOMPARE(log.countContaining(kStateOn), 1);

        // Teardown: openvpn is asked through the channel, then released, then the channel closes.
        const int from = log.size();
        connector.disconnectFromVpn();
        const int done = log.waitFor(kTerminated, from);
        QVERIFY2(done >= 0, qPrintable(log.dump()));
        const int sigterm = log.find(kSigterm, from);
        const int cleaning = log.find(kCleaning, from);
        QVERIFY(sigterm >= 0 && sigterm < cleaning && cleaning < done);
        // The channel was usable, so the connector had no reason to signal the process itself.
        QCOMPARE(log.find(kSystemSigterm), -1);
        // The only errors are the channel's: refused before openvpn listens, closed as it exits.
        for (int i = 0; i < log.size(); ++i) {
            if (log.entry(i).startsWith(QStringLiteral("ERROR:")))
                QVERIFY2(log.entry(i).startsWith(
                             QStringLiteral("ERROR: Received error from OVPN control socket: ")),
                         qPrintable(log.entry(i)));
        }
        QVERIFY(!connector.process());
        QVERIFY(processIsGone(pid));
        QVERIFY(!connector.isTicking());

        // A new attempt: fresh port, fresh password, the latest address.
        const int firstPort = connector.managementPort();
        const int second = log.size();
        connector.connectToVpn(QStringLiteral("localhost"));
        QVERIFY(connector.process());
        QVERIFY(connector.managementPort() != firstPort);
        QCOMPARE(connector.process()->arguments().value(11), QStringLiteral("localhost"));
        QVERIFY(connector.process()->arguments().value(4) != passwordFile);
        QVERIFY2(log.waitFor(kHoldRelease, second) >= 0, qPrintable(log.dump()));
        QVERIFY(shutDown(connector, log));
    }

    // A tunnel that was up for the initial delay comes back at once; one that dies right after its
    // hold release waits the back-off, so a child that keeps failing that way cannot spin.
    void restartsOpenvpnKilledAfterHoldRelease_data()
    {
        QTest::addColumn<int>("upMs");
        QTest::addColumn<int>("delay");
        // quickSettings has an initial delay of 200 ms. Killed at once, the attempt was up for
        // less than that and waits the 200 ms; after 300 ms it was up long enough and restarts
        // with a delay of 0.
        QTest::newRow("killed at once") << 0 << 200;
        QTest::newRow("killed after the initial delay") << 300 << 0;
    }

    void restartsOpenvpnKilledAfterHoldRelease()
    {
        QFETCH(int, upMs);
        QFETCH(int, delay);
        LogCapture log;
        VpnConnector connector(quickSettings());
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        // The kill has to come after the release. A child that ends earlier takes the path of an
        // attempt whose channel never opened, which has a test of its own.
        QVERIFY2(log.waitFor(kHoldRelease) >= 0, qPrintable(log.dump()));
        const qint64 pid = connector.process()->processId();
        const int firstPort = connector.managementPort();
        if (upMs > 0)
            QTest::qWait(upMs);

        const int from = log.size();
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        // The number follows "in " directly, so waiting for "0 ms" is not satisfied by a line that
        // says "200 ms".
        const int restart = log.waitFor(kRestarting + QString::number(delay) + " ms", from);
        QVERIFY2(restart >= 0, qPrintable(log.dump()));
        QVERIFY(log.waitFor(QStringLiteral("VpnConnector: OVPN process ended by signal 9"), from) >= 0);
        const int started = log.waitFor(kStart, restart);
        QVERIFY(started > restart);
        QVERIFY(log.timeOf(started) - log.timeOf(restart) >= delay);
        QVERIFY(connector.managementPort() != firstPort);
        QVERIFY2(log.waitFor(kHoldRelease, started) >= 0, qPrintable(log.dump()));
        QVERIFY(processIsGone(pid));
        QVERIFY(shutDown(connector, log));
    }

    void backsOffWhileOpenvpnIsMissing()
    {
        // quickSettings leaves the program at its default name, which is looked up in PATH. With
        // PATH pointing to an empty folder each start fails, and the old value is put back before
        // the teardown.
        QTemporaryDir emptyPath;
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", emptyPath.path().toLocal8Bit());
        LogCapture log;
        VpnConnectorSettings settings = quickSettings();
        settings.restartInitialDelayMs = 100;
        settings.restartMaximumDelayMs = 400;
        VpnConnector connector(settings);
        connector.connectToVpn(QStringLiteral("127.0.0.1"));

        // Each failed start is followed by a longer pause, up to the maximum, and no start comes early.
        const QStringList delays{"100", "200", "400", "400"};
        int at = 0;
        for (const QString& delay : delays) {
            const int start = log.waitFor(kStart, at);
            QVERIFY2(start >= 0, qPrintable(log.dump()));
            // The 0 is QProcess::FailedToStart: the program was not found, so no process ever ran.
            QVERIFY(log.waitFor(QStringLiteral("ERROR: VpnConnector: qprocess crashed 0"), start) > start);
            const int restart = log.waitFor(kRestarting, start);
            // Waits for any restart line and compares it afterwards, so a wrong delay shows up as
            // a mismatch of two texts and not as a timeout.
            QVERIFY2(restart >= 0, qPrintable(log.dump()));
            QCOMPARE(log.entry(restart), kRestarting + delay + " ms");
            const int next = log.waitFor(kStart, restart);
            QVERIFY2(next > restart, qPrintable(log.dump()));
            QVERIFY(log.timeOf(next) - log.timeOf(restart) >= delay.toInt());
            // The start that ends one round begins the next. Four rounds therefore see five
            // starts, which is the delays.size() + 1 checked after the loop.
            at = next;
        }
        QCOMPARE(log.countContaining(kStart), delays.size() + 1);
        qputenv("PATH", savedPath);
        QVERIFY(shutDown(connector, log));
    }

    // openvpn gets the service's environment but not systemd's notification socket, which only the
    // service's main process may use.
    void childHasNoNotificationSocket()
    {
        QTemporaryDir dir;
        const QString program = dir.filePath("openvpn");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The shell prints "none" when the variable is unset or empty. With exec, sleep takes over
        // the shell's process id, so SIGTERM from the teardown reaches it directly and leaves no
        // second process behind.
        script.write("#!/bin/sh\necho \"notify=${NOTIFY_SOCKET:-none} path=${PATH:+set}\"\nexec sleep 30\n");
        // Linux refuses to run a file that is still open for writing, so the script is closed
        // before the connector starts it.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("NOTIFY_SOCKET", "/run/systemd/notify");
        LogCapture log;
        VpnConnectorSettings settings = quickSettings();
        settings.program = program;
        VpnConnector connector(settings);
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        const int seen = log.waitFor(QStringLiteral("Received from OVPN process stdout: notify="));
        // Removed before the checks, so that a failing one does not leave the variable set for the
        // tests that follow.
        qunsetenv("NOTIFY_SOCKET");
        QVERIFY2(seen >= 0, qPrintable(log.dump()));
        QVERIFY2(log.entry(seen).contains("notify=none path=set"), qPrintable(log.entry(seen)));
        QVERIFY(shutDown(connector, log));
    }

    // A child that never opens its management port: the connection is retried while it runs, and
    // the teardown ends it through the system, killing it when it ignores SIGTERM.
    void killsAChildThatIgnoresSigterm()
    {
        LogCapture log;
        VpnConnector connector(ignorerSettings());
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        const int firstRetry = log.waitFor(kRetrying);
        QVERIFY2(firstRetry >= 0, qPrintable(log.dump()));
        // A second retry shows that the connector keeps trying and did not stop after the first
        // refusal.
        QVERIFY2(log.waitFor(kRetrying, firstRetry + 1) > firstRetry, qPrintable(log.dump()));
        // Only once the child says so does it ignore SIGTERM (a slow start, as under the sanitizers,
        // could still be before that).
        QVERIFY2(log.waitFor("Received from OVPN process stdout: ignoring SIGTERM") >= 0,
                 qPrintable(log.dump()));
        QCOMPARE(log.find(kTerminated), -1);
        const qint64 pid = connector.process()->processId();

        const int from = log.size();
        connector.disconnectFromVpn();
        const int done = log.waitFor(kTerminated, from);
        QVERIFY2(done >= 0, qPrintable(log.dump()));
        // The teardown tries the channel first and logs that it cannot send, then signals the
        // process, and kills it when killDelayMs has passed. The lines must come in that order,
        // with the clean-up only after the kill.
        const int dropped = log.find(kSigtermDropped, from);
        const int sigterm = log.find(kSystemSigterm, from);
        const int killing = log.find(kKilling, from);
        const int cleaning = log.find(kCleaning, from);
        QVERIFY2(dropped >= 0 && dropped < sigterm && sigterm < killing && killing < cleaning &&
                     cleaning < done,
                 qPrintable(log.dump()));
        QCOMPARE(log.entry(killing), kKilling + "300 ms after SIGTERM, killing it");
        QCOMPARE(log.countContaining(kSigtermDropped), 1);
        QVERIFY(log.timeOf(killing) - log.timeOf(sigterm) >= 300);
        QVERIFY(processIsGone(pid));
    }

    // An attempt whose channel never opens ends: by the attempt's time limit when the child runs on
    // without listening, at the latest by that limit when the child ends before the hold is released
    // (at once when the refused channel finds it gone). Either way it is retried after the back-off.
    void tearsDownAnAttemptWhoseChannelNeverOpens_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("runsOn");
        QTest::newRow("child that never listens") << ignorerSettings().program << true;
        // The system's "false" command exits at once without opening a port, so the connection is
        // refused and there is no child left to wait for.
        QTest::newRow("child that ends at once") << QStringLiteral("false") << false;
    }

    void tearsDownAnAttemptWhoseChannelNeverOpens()
    {
        QFETCH(QString, program);
        QFETCH(bool, runsOn);
        LogCapture log;
        VpnConnectorSettings settings = quickSettings();
        settings.program = program;
        settings.managementLimitMs = 500;
        VpnConnector connector(settings);
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        const int firstPort = connector.managementPort();
        const int restart = log.waitFor(kRestarting + "200 ms");
        QVERIFY2(restart >= 0, qPrintable(log.dump()));
        const int limit = log.find(
            QStringLiteral("ERROR: VpnConnector: OVPN management channel not ready 500 ms after the start"));
        // Only the child that runs on must reach the 500 ms limit. For the one that has ended, the
        // line may be there or not, depending on how soon the refusal is noticed.
        if (runsOn) {
            QVERIFY2(limit >= 0 && limit < restart, qPrintable(log.dump()));
            QVERIFY(log.timeOf(limit) >= 500);
            // A missing kill line gives -1 and would pass here; the comparison after this block
            // requires it for this row. Together they show that the old child was killed before
            // the restart was planned.
            QVERIFY(log.find(kKilling, limit) < restart);
        }
        QCOMPARE(log.find(kKilling) >= 0, runsOn);
        QVERIFY(log.waitFor(kStart, restart) > restart);
        QVERIFY(connector.managementPort() != firstPort);
        QVERIFY(shutDown(connector, log));
    }

    // On a slow machine a refusal of the management channel is delivered after the retry delay has
    // passed. The retry still waits for the refusal's error, which stays a refusal: a new attempt in
    // between made it an unknown error, reported as an exception, that tore the attempt down.
    void refusalDeliveredLateStaysARefusal()
    {
        LogCapture log;
        VpnConnectorSettings settings = ignorerSettings();
        VpnConnector connector(settings);
        // The management channel is a child object of the connector, which lets the test hook into
        // it without an accessor.
        auto* channel = connector.findChild<QTcpSocket*>();
        QVERIFY(channel);
        const int retryDelayMs = settings.connectRetryLongestDelayMs;
        connect(channel, &QAbstractSocket::stateChanged, this,
                [retryDelayMs](QAbstractSocket::SocketState state) {
                    if (state != QAbstractSocket::ConnectingState)
                        return;
                    QElapsedTimer slow;
                    slow.start();
                    // A busy loop on purpose: QTest::qWait would run the event loop and deliver
                    // the refusal in time. Blocking past the longest retry delay makes the refusal
                    // and the retry both due when control returns.
                    while (!slow.hasExpired(retryDelayMs + 5)) {
                    }
                });
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        int retry = -1;
        for (int i = 0; i < 3; ++i) {
            retry = log.waitFor(kRetrying, retry + 1);
            QVERIFY2(retry >= 0, qPrintable(log.dump()));
        }
        QCOMPARE(log.find(kSystemSigterm), -1);
        for (int i = 0; i < log.size(); ++i) {
            // 0 is QAbstractSocket::ConnectionRefusedError. Any other number or any other error
            // text means that a refusal was taken for something else.
            if (log.entry(i).startsWith(QStringLiteral("ERROR:")))
                QCOMPARE(log.entry(i), QStringLiteral("ERROR: Received error from OVPN control socket: 0"));
        }
        QVERIFY(shutDown(connector, log));
    }

    void followsOwnEntryOfNewerStates_data()
    {
        QTest::addColumn<QByteArray>("clients");
        QTest::addColumn<QByteArray>("vpnIp");
        QTest::addColumn<bool>("connectedBefore");
        QTest::addColumn<QString>("expectedLine");
        QTest::addColumn<bool>("expectProcess");

        // Left open inside the status string, so that each row completes it: own + "on\"}}" gives
        // an object with key "42" and status "on".
        const QByteArray own = "{\"" + QByteArray::number(kClientId) +
                               "\":{\"name\":\"me\",\"virtual_ip\":\"10.1.0.2\","
                               "\"vpn_status\":\"";
        QTest::newRow("on") << own + "on\"}}" << QByteArray("10.9.8.7") << false << kStart << true;
        QTest::newRow("pending") << own + "pending\"}}" << QByteArray("vpn.example.org") << false << kStart
                                 << true;
        // This row connects first, as there must be a running process for "off" to end.
        QTest::newRow("off") << own + "off\"}}" << QByteArray("10.9.8.7") << true << kTerminated << false;
        QTest::newRow("no own entry")
            << QByteArray("{\"5\":{\"name\":\"other\",\"virtual_ip\":null,\"vpn_status\":\"on\"}}")
            << QByteArray("10.9.8.7") << false
            << QStringLiteral("DEBUG: VpnConnector::on_stateChangedEvent - the state has no entry for this "
                              "client, ignoring it")
            << false;
        // Put after --remote, a text that begins with dashes could be read by openvpn as another
        // option, so no process may start. The log line gives the length, 19, and not the address
        // itself.
        QTest::newRow("hostile address")
            << own + "on\"}}" << QByteArray("--script-security 2") << false
            << QStringLiteral(
                   "ERROR: VpnConnector::connectToVpn - refusing a VPN server address that is not a "
                   "host name or IP address (19 characters)")
            << false;
        QTest::newRow("empty address")
            << own + "on\"}}" << QByteArray() << false
            << QStringLiteral(
                   "ERROR: VpnConnector::connectToVpn - refusing a VPN server address that is not a "
                   "host name or IP address (0 characters)")
            << false;
    }

    void followsOwnEntryOfNewerStates()
    {
        QFETCH(QByteArray, clients);
        QFETCH(QByteArray, vpnIp);
        QFETCH(bool, connectedBefore);
        QFETCH(QString, expectedLine);
        QFETCH(bool, expectProcess);

        LogCapture log;
        VpnConnector connector(ignorerSettings());
        if (connectedBefore) {
            connector.connectToVpn(QStringLiteral("127.0.0.1"));
            QVERIFY(connector.process());
        }
        const int from = log.size();
        // Static because the rows share one LocalStateHolder, which must see a newer version each
        // time: v1 for the first row, v2 for the second and so on. Starting again at v1 would
        // offer it an old state.
        static int version = 0;
        QVERIFY(LocalStateHolder::instance()->updateDVState(
            stateDocument("v" + QByteArray::number(++version), vpnIp, clients)));
        QVERIFY2(log.waitFor(expectedLine, from) >= 0, qPrintable(log.dump()));
        QCOMPARE(connector.process() != nullptr, expectProcess);
        if (expectProcess)
            QCOMPARE(connector.process()->arguments().value(11), QString::fromUtf8(vpnIp));
        // Searches the whole log, so a process that was started and had already ended would be
        // noticed too.
        if (!connectedBefore && !expectProcess)
            QCOMPARE(log.find(kStart), -1);
        // Some rows have no process by now. The disconnect still has to log the termination line,
        // or this wait would run out.
        QVERIFY(shutDown(connector, log));
    }

    // The client's tunnel commands and the end of its session reach the connector of the client server.
    void clientLinesDriveTheTunnel()
    {
        LogCapture log;
        // Created with new because the test deletes it through deleteLater at the end. Port 0 lets
        // the system choose a free one, which is then read back for the client.
        auto* server = new ServerSocket(0, 60000);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server->serverPort());
        QVERIFY(client.waitForConnected(5000));
        // The server lives in this thread, so a line sent here is handled when a later wait runs
        // the event loop. INITIALIZE and the first CONNECT_TO_VPN are both under way before that
        // and are taken in the order sent.
        auto send = [&](const QByteArray& line) {
            client.write(line + '\n');
            client.flush();
        };
        send("INITIALIZE/7/" + QByteArray::number(kClientId) + "/" + QByteArray("secret").toBase64() + "/" +
             QByteArray("ui").toBase64() + "/4321");

        send("CONNECT_TO_VPN/127.0.0.1");
        QVERIFY2(log.waitFor(kHoldRelease) >= 0, qPrintable(log.dump()));
        int from = log.size();
        send("DISCONNECT_FROM_VPN");
        QVERIFY2(log.waitFor(kTerminated, from) > log.find(kSigterm, from), qPrintable(log.dump()));

        // A new starting index, without which the hold release of the first connect would satisfy
        // the wait at once.
        from = log.size();
        send("CONNECT_TO_VPN/127.0.0.1");
        QVERIFY2(log.waitFor(kHoldRelease, from) >= 0, qPrintable(log.dump()));
        from = log.size();
        send("TERMINATE_SESSION");
        QVERIFY2(log.waitFor(kTerminated, from) > log.find(kCleaning, from), qPrintable(log.dump()));
        QVERIFY(!LocalStateHolder::exists());

        // The connector goes with the server, at the next return to the event loop.
        QPointer<ServerSocket> gone(server);
        server->deleteLater();
        QTRY_VERIFY(gone.isNull());
        // TERMINATE_SESSION has removed the shared state. It is created again with the values from
        // initTestCase, so that cleanupTestCase has one to destroy and a test added after this one
        // finds it.
        LocalStateHolder::create(7, kClientId, QStringLiteral("secret"));
    }

private:
    std::unique_ptr<TestFolders> m_folders;
    std::unique_ptr<VpnTestCertificates> m_certificates;
};

// Runs on a QCoreApplication, so no display is needed. The include that follows brings in the moc
// output, which a Q_OBJECT class declared in a .cpp file needs.
QTEST_GUILESS_MAIN(TestVpnConnector)
#include "tst_vpnconnector.moc"
