/*
 * Runs the daemon and its line clients as child processes and follows one session through the
 * daemon's captured output, the common log file and the per-user log file. Each command is sent
 * only after the daemon's line for the step before has been found, and the position `at` moves
 * forward with each find, so the order is checked as well. The log files are read after the daemon
 * has ended. initTestCase() must name the credential mapping in the environment before the first
 * child starts, since the children inherit it.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "platform/SharedMapping.h"

#include <QDateTime>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QtTest>

// A new user's session against the real program: "DvDaemon -e" with temporary folders, and a
// Python client that sends INITIALIZE, PING and TERMINATE_SESSION one at a time.
namespace {
const char* const kPassword = "n3w-user-secret";

// A program whose standard output is captured line by line.
class Program
{
public:
    // The clients use merged channels, so that an error text of the Python interpreter lands in
    // the captured output too. The mode is set before the process starts.
    explicit Program(QProcess::ProcessChannelMode mode = QProcess::SeparateChannels)
    {
        m_process.setProcessChannelMode(mode);
    }
    ~Program()
    {
        // A failed check returns from the test function at once. Killing the child here keeps it
        // from holding the port after that.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& process() { return m_process; }
    LogCapture& output() { return m_output; }

private:
    QProcess m_process;
    // Declared after m_process because it is built on it; it is therefore also destroyed first.
    LogCapture m_output{m_process};
};

QString fileText(const QString& path)
{
    // A file that cannot be opened gives an empty text, so a missing log shows up as a line that
    // was not found.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool portFree(quint16 port)
{
    // The probe stops listening when it goes out of scope, which leaves the port to the daemon.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}
} // namespace

class TestChannelWalkthrough : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    // Made unique by process ID and a random number, and removed again in cleanupTestCase().
    QString m_mapping;

private slots:
    void initTestCase()
    {
        // A credential block of its own, empty: the program starts without a user session.
        m_mapping = QStringLiteral("DravikTestChannel-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(QRandomGenerator::global()->generate());
        qputenv("DRAVIK_TEST_CREDENTIAL_MAPPING", m_mapping.toUtf8());
        QVERIFY(QFileInfo(qEnvironmentVariable("DRAVIK_DAEMON")).isExecutable());
        QVERIFY2(QTest::qWaitFor([] { return portFree(8712); }, 30000), "port 8712 stays busy");
    }

    void cleanupTestCase() { platform::removeNamedMapping(m_mapping); }

    void newUserSession()
    {
        Program daemon;
        daemon.process().start(qEnvironmentVariable("DRAVIK_DAEMON"), {"-e"});
        QVERIFY(daemon.process().waitForStarted(5000));
        // Each line is looked for from the one found before it on.
        LogCapture& daemonLog = daemon.output();
        // waitFor() gives the position of the line found, or a negative number, which the check
        // after each call catches.
        int at = daemonLog.waitFor("DEBUG: Starting daemon");
        QVERIFY(at >= 0);

        // The client connects once the program listens.
        Program client(QProcess::MergedChannels);
        client.process().start("python3", {qEnvironmentVariable("DRAVIK_LINE_CLIENT"), "8712"});
        QVERIFY(client.output().waitFor("CONNECTION_TO_DAEMON_ACCEPTED") >= 0);
        at = daemonLog.waitFor("INFO: New connection on the server socket", at);
        QVERIFY(at >= 0);

        // A second client is turned away while the first is connected.
        Program second(QProcess::MergedChannels);
        second.process().start("python3", {qEnvironmentVariable("DRAVIK_LINE_CLIENT"), "8712"});
        QVERIFY(second.output().waitFor("CONNECTION_TO_DAEMON_REFUSED") >= 0);
        // End of input is the line client's sign to finish; it is expected to exit by itself.
        second.process().closeWriteChannel();
        QVERIFY(second.process().waitForFinished(5000));

        const QString today = QDateTime::currentDateTimeUtc().toString("dd_MM_yyyy") + ".log";
        const QString commonLog = m_folders.commonRoot() + "/Dravik/log/" + today;
        // The per-user folder carries the client ID, 42, and not the user ID, 7. Both are fields
        // of the INITIALIZE line below.
        const QString userLog = m_folders.appDataRoot() + "/Dravik/42/log/" + today;
        const QByteArray init = "INITIALIZE/7/42/" + QByteArray(kPassword).toBase64() + "/" +
                                QByteArray("dravik-ui").toBase64() + "/4711\n";
        client.process().write(init);
        at = daemonLog.waitFor("INFO: Starting logging at " + userLog, at);
        QVERIFY(at >= 0);
        client.process().write("PING\n");
        at = daemonLog.waitFor("DEBUG: ServerSocket::processLineFromSocket: received line: PING", at);
        QVERIFY(at >= 0);
        client.process().write("TERMINATE_SESSION\n");
        // Ending the session switches logging back to the common file, which announces itself a
        // second time.
        at = daemonLog.waitFor("INFO: Starting logging at " + commonLog, at);
        QVERIFY(at >= 0);
        client.process().closeWriteChannel();
        QVERIFY(client.process().waitForFinished(5000));
        at = daemonLog.waitFor("INFO: Server socket disconnected", at);
        QVERIFY(at >= 0);

        daemon.process().terminate();
        QVERIFY(daemon.process().waitForFinished(10000));

        // Common file: the start, the connection and the INITIALIZE line, then the session's end.
        const QStringList common = fileText(commonLog).split('\n');
        const QStringList user = fileText(userLog).split('\n');
        // The search includes the line `from` itself; the strict comparisons further down make
        // sure that each step has a line of its own.
        auto indexIn = [](const QStringList& lines, const QString& text, int from = 0) {
            for (int i = from; i < lines.size(); ++i) {
                if (lines.at(i).contains(text))
                    return i;
            }
            return -1;
        };
        const int started = indexIn(common, "] INFO: Starting logging at " + commonLog);
        const int accepted = indexIn(common, "] INFO: New connection on the server socket", started);
        const int initLine =
            indexIn(common,
                    "] DEBUG: ServerSocket::processLineFromSocket: received init command with "
                    "user ID: 7, client ID: 42, processName: dravik-ui, processId: 4711",
                    accepted);
        // The same text as for `started`. Searching from initLine passes over the first
        // announcement and finds the one after the session.
        const int back = indexIn(common, "] INFO: Starting logging at " + commonLog, initLine);
        const int disconnected = indexIn(common, "] INFO: Server socket disconnected", back);
        QVERIFY2(started >= 0 && accepted > started && initLine > accepted && back > initLine &&
                     disconnected > back,
                 qPrintable(common.join('\n')));
        QCOMPARE(indexIn(common, "received line: PING"), -1);

        // Per-user file: the session's lines, from its start to TERMINATE_SESSION.
        const int userStart = indexIn(user, "] INFO: Starting logging at " + userLog);
        const int ping =
            indexIn(user, "] DEBUG: ServerSocket::processLineFromSocket: received line: PING", userStart);
        const int terminate = indexIn(
            user, "] DEBUG: ServerSocket::processLineFromSocket: received line: TERMINATE_SESSION", ping);
        // Index 0 means that the user's file opens with its own announcement, with nothing from
        // before the session.
        QVERIFY2(userStart == 0 && ping > userStart && terminate > ping, qPrintable(user.join('\n')));

        // Neither the plain password nor its Base64 form may appear in a log file or on the
        // console.
        for (const QString& text :
             {fileText(commonLog), fileText(userLog), daemon.output().lines().join('\n')})
            QVERIFY(!text.contains(kPassword) && !text.contains(QByteArray(kPassword).toBase64()));
    }
};

QTEST_GUILESS_MAIN(TestChannelWalkthrough)
#include "tst_channel_walkthrough.moc"
