/*
 * Runs the real dvctl program against a status object that lives in the test process, on a private
 * bus, and compares its output with stored text files. The fixture functions build StatusValues
 * for three states of the service; serve() exports one of them, and dvctl() starts the program and
 * collects its exit code and output. The exported object answers from the test's own thread, so
 * the event loop has to run while dvctl waits for an answer. cleanup() takes the object off the
 * bus after each case, which the cases without a service rely on.
 */
#include "PrivateSystemBus.h"
#include "platform/StatusExport.h"
#include "state/StatusValues.h"

#include <QtTest>

#include <memory>

namespace {
// A UTC time in December 2026: on(14, 22, 16, 33) is the 14th at 22:16:33. Fixed times keep the
// printed output the same on each run.
QDateTime on(int day, int hour, int minute, int second)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second), Qt::UTC);
}

// What the installed service answered with a tunnel up (the container suite's run that the README
// shows).
StatusValues connectedService()
{
    StatusValues v;
    v.service = {QStringLiteral("0.0.14"), on(14, 22, 16, 33), true};
    v.session = {true, 1, 1};
    v.tunnel.state = QStringLiteral("CONNECTED");
    v.tunnel.reason = QStringLiteral("SUCCESS");
    v.tunnel.server = QStringLiteral("127.0.0.1");
    v.tunnel.device = QStringLiteral("tun0");
    v.tunnel.addresses = QStringList{"10.208.0.2"};
    v.tunnel.connectedSince = on(14, 22, 16, 37);
    v.dns.way = QStringLiteral("systemd-resolved");
    v.dns.servers = QStringList{"10.208.0.1"};
    v.dns.domains = QStringList{"corp.example"};
    v.backend.lastRequestAt = on(14, 22, 16, 37);
    v.backend.lastOutcome = QStringLiteral("ok");
    return v;
}

// Up again after restarts, every name through the tunnel, IPv6 kept from the local network.
StatusValues reconnectedService()
{
    // Built on the connected state, so a change there shows in the reconnected output as well.
    StatusValues v = connectedService();
    v.tunnel.server = QStringLiteral("10.99.0.1");
    v.tunnel.connectedSince = on(14, 22, 20, 5);
    v.tunnel.openvpnRestarts = 1;
    v.tunnel.networkRestarts = 2;
    v.dns.defaultRoute = true;
    v.dns.ipv6Blocked = true;
    return v;
}

// The tunnel down, the backend failing, an update held.
StatusValues disconnectedService()
{
    // The tunnel and dns parts stay at their defaults, which is how a service without a tunnel
    // looks to dvctl here.
    StatusValues v;
    v.service = {QStringLiteral("0.0.14"), on(14, 22, 16, 33), true};
    v.session = {true, 1, 1};
    v.backend.lastRequestAt = on(14, 22, 30, 0);
    v.backend.lastOutcome = QStringLiteral("failed");
    v.backend.failingSince = on(14, 22, 25, 0);
    v.backend.failureReason = QStringLiteral("Couldn't connect to server");
    v.update.version = QStringLiteral("0.0.15");
    v.update.dueAt = on(15, 9, 0, 0);
    v.update.lastResult = QStringLiteral("the user is active; asking again later");
    v.update.lastResultAt = on(14, 22, 29, 30);
    return v;
}

QByteArray expected(const QString& name)
{
    // A file that cannot be read gives a text with its name instead of an empty array, so the
    // comparison fails with the reason in sight and cannot match empty output.
    QFile file(qEnvironmentVariable("DRAVIK_SOURCE_DIR") + "/tests/unit/dvctl/status/" + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing: " + name.toUtf8() + ")");
}

// The lines of `dvctl watch` without the time that starts each.
QStringList withoutTimes(const QByteArray& output)
{
    // section(' ', 1) drops everything up to the first space, so "T a b" becomes "a b". The final
    // line feed yields no entry, as empty parts are skipped.
    QStringList lines;
    for (const QString& line : QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts))
        lines << line.section(' ', 1);
    return lines;
}
} // namespace

// dvctl's status and watch against the service's answers on a bus of the test's own: the real dvctl
// program reads what the real status object (as the service exports it) answers for a connected and
// a disconnected service, and for none.
class TestDvctlStatus : public QObject
{
    Q_OBJECT

    PrivateSystemBus m_bus;
    // Declared after m_bus, so it is destroyed before the bus it is exported on.
    std::unique_ptr<platform::StatusExport> m_export;

    void serve(const StatusValues& values)
    {
        m_export = std::make_unique<platform::StatusExport>();
        platform::Error error;
        // The property named in the list is the one whose change alone must give no line in
        // watchFollowsChanges().
        QVERIFY2(m_export->start(statusPropertyMap(values), {"BackendLastRequestAt"}, error),
                 qPrintable(error.text));
    }

    // Runs dvctl while the event loop runs (the status object answers from this thread).
    struct Run
    {
        // Stays -1 when dvctl does not end in time or crashes, which differs from the exit codes
        // 0, 2 and 3 expected below.
        int code = -1;
        QByteArray out;
        QByteArray err;
    };
    static Run dvctl(const QStringList& arguments)
    {
        QProcess process;
        process.start(qEnvironmentVariable("DRAVIK_DVCTL"), arguments);
        Run run;
        // qWaitFor() keeps the event loop running. QProcess::waitForFinished() would block this
        // thread, and dvctl would wait for an answer that the status object could not give.
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000))
            return run;
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the other cases too, since they all need the bus.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("needs dbus-daemon");
        QString error;
        QVERIFY2(m_bus.start(error), qPrintable(error));
    }

    // QtTest calls this after each case and each table row, so the next one starts with no service
    // on the bus.
    void cleanup() { m_export.reset(); }

    void status_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("output");
        QTest::newRow("connected") << "connected" << QStringList{"status"} << "connected.txt";
        QTest::newRow("connected, JSON")
            << "connected" << QStringList{"status", "--json"} << "connected.json";
        QTest::newRow("reconnected") << "reconnected" << QStringList{"status"} << "reconnected.txt";
        QTest::newRow("disconnected") << "disconnected" << QStringList{"status"} << "disconnected.txt";
        QTest::newRow("disconnected, JSON")
            << "disconnected" << QStringList{"status", "--json"} << "disconnected.json";
    }

    void status()
    {
        QFETCH(QString, service);
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        // A name other than the first two means the disconnected service.
        serve(service == "connected"     ? connectedService()
              : service == "reconnected" ? reconnectedService()
                                         : disconnectedService());
        const Run run = dvctl(arguments);
        // Standard error is compared before the exit code, so a failing run shows dvctl's message.
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.code, 0);
        QCOMPARE(QString::fromUtf8(run.out), QString::fromUtf8(expected(output)));
    }

    // The README shows what dvctl prints for a connected service, word for word.
    void readmeShowsTheConnectedOutput()
    {
        QFile readme(qEnvironmentVariable("DRAVIK_SOURCE_DIR") + "/README.md");
        QVERIFY(readme.open(QIODevice::ReadOnly));
        QByteArray shown;
        // The README indents the output by two spaces: "a" becomes "  a" and a line feed. The
        // empty piece that split() leaves after the last line feed adds nothing.
        for (const QByteArray& line : expected("connected.txt").split('\n'))
            shown += line.isEmpty() ? QByteArray() : "  " + line + '\n';
        QVERIFY2(readme.readAll().contains("$ dvctl status\n" + shown), shown.constData());
    }

    void noServiceNoStatus_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("status") << QStringList{"status"};
        QTest::newRow("status --json") << QStringList{"status", "--json"};
        QTest::newRow("watch") << QStringList{"watch"};
    }

    void noServiceNoStatus()
    {
        // serve() is not called, so nothing owns the service's name. Scripts can tell this from
        // wrong arguments by the code: 3 here, 2 there.
        QFETCH(QStringList, arguments);
        const Run run = dvctl(arguments);
        QCOMPARE(run.code, 3);
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(run.err,
                 QByteArray("dvctl: the status is not available: the service is not on the system bus "
                            "(nothing owns invalid.dravik.Daemon1)\n"));
    }

    void wrongArguments()
    {
        const Run run = dvctl({"status", "--yaml"});
        QCOMPARE(run.code, 2);
        // Only the start is compared, as more text may follow the message.
        QVERIFY(run.err.startsWith("dvctl: status takes --json at most\n"));
    }

    // The tunnel as it stands, each change as it comes (the quiet poll time never), the service
    // leaving, and what differs once it is back.
    void watchFollowsChanges()
    {
        serve(connectedService());
        QProcess watch;
        watch.start(qEnvironmentVariable("DRAVIK_DVCTL"), {"watch"});
        QByteArray out;
        // Reading empties the process's buffer, so the pieces are gathered in out. QTRY_COMPARE
        // calls this again and again until the count fits.
        const auto lines = [&] {
            out += watch.readAllStandardOutput();
            return out.count('\n');
        };
        // The first line has to be there before anything changes, or watch might start from a
        // later state and the counts below would be off.
        QTRY_COMPARE_WITH_TIMEOUT(lines(), 1, 10000);

        StatusValues v = connectedService();
        v.backend.lastRequestAt = on(14, 22, 16, 38);
        // Only the poll time differs, so no line may come of it. A stray one would show in the
        // comparison with watch.txt at the end.
        m_export->update(statusPropertyMap(v));
        v.tunnel.state = QStringLiteral("RECONNECTING");
        v.tunnel.reason = QStringLiteral("the way to the network changed");
        v.tunnel.device.clear();
        v.tunnel.addresses.clear();
        v.tunnel.connectedSince = QDateTime();
        v.tunnel.networkRestarts = 1;
        m_export->update(statusPropertyMap(v));
        QTRY_COMPARE_WITH_TIMEOUT(lines(), 2, 10000);

        // Destroying the export is the service leaving the bus, which adds one line.
        m_export.reset();
        QTRY_COMPARE_WITH_TIMEOUT(lines(), 3, 10000);
        serve(disconnectedService());
        // The returned service differs from the last known state in a way that takes two lines, 3
        // + 2 = 5.
        QTRY_COMPARE_WITH_TIMEOUT(lines(), 5, 10000);
        // watch keeps following the service, so the test has to end it.
        watch.kill();
        watch.waitForFinished(5000);
        // The times at the line starts come from the real clock and cannot be compared. The added
        // line feed stands for the last one, which withoutTimes() dropped.
        QCOMPARE(withoutTimes(out).join('\n') + '\n', QString::fromUtf8(expected("watch.txt")));
    }
};

QTEST_GUILESS_MAIN(TestDvctlStatus)
#include "tst_dvctlstatus.moc"
