/*
 * Starts the crash probe as a child process against a local HTTPS backend, then examines what it
 * leaves behind: its exit status, the dump on disk and the recorded requests. The probe's first
 * output line is the one link to its dump folder. initTestCase must succeed first, since it starts
 * the backend whose address each probe receives and extracts the symbols that turn the dump's top
 * frame into a function name. The backend is shared by the tests, so each one clears the recorded
 * requests before it starts a probe.
 */
#include "TestHttpsServer.h"

#include <QtTest>

#include <httplib.h>
#include <rapidjson/document.h>

namespace {
// Compared as an ordered list with the members of the received JSON, so a report field that is
// added, dropped or moved fails the test until this list follows.
const QStringList kMembers{"minidump_content", "started_at_utc", "git_rev",   "app_name", "build_type",
                           "error_message",    "error_logs",     "client_id", "user_id"};

QString toolPath(const char* tool)
{
    return QDir(qEnvironmentVariable("DRAVIK_MINIDUMP_TOOLS")).filePath(QLatin1String(tool));
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program that cannot start, runs over 60 seconds, crashes or exits with a nonzero code gives an
// empty result, which the callers' own checks then turn into a failure.
QByteArray run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return QByteArray();
    }
    return p.readAllStandardOutput();
}

// Symbols of `binary` in the folder layout that minidump_stackwalk looks up:
// <root>/<module>/<id>/<module>.sym
bool writeSymbols(const QString& binary, const QString& root)
{
    const QByteArray symbols = run(toolPath("dump_syms"), {binary});
    // The first line has five fields, for example "MODULE Linux x86_64 ABC0 probe", which leads to
    // probe/ABC0/probe.sym. Empty output from a failed run splits into one field and is rejected
    // here.
    const QList<QByteArray> module = symbols.left(symbols.indexOf('\n')).split(' ');
    if (module.size() != 5 || module.at(0) != "MODULE")
        return false;
    const QString name = QString::fromLocal8Bit(module.at(4));
    const QString folder = QDir(root).filePath(name + '/' + QString::fromLatin1(module.at(3)));
    QFile out(QDir(folder).filePath(name + QStringLiteral(".sym")));
    // The order matters: the file cannot be opened before its folder exists. A short write counts
    // as failure.
    return QDir().mkpath(folder) && out.open(QIODevice::WriteOnly) && out.write(symbols) == symbols.size();
}

// The function of the crashing thread's top frame, from the tool's machine-readable output.
QString topFrameFunction(const QByteArray& stackwalk)
{
    // "Crash|SIGSEGV|0x0|0" names thread 0, so the line "0|0|probe|f()|..." then gives "f()". The
    // crash line has to come before the frames, because frame lines are skipped until the thread
    // is known. Without a match the result is empty.
    QString crashedThread;
    for (const QByteArray& line : stackwalk.split('\n')) {
        const QList<QByteArray> fields = line.split('|');
        if (fields.size() >= 4 && fields.at(0) == "Crash")
            crashedThread = QString::fromLatin1(fields.at(3));
        else if (!crashedThread.isEmpty() && fields.size() >= 4 && fields.at(0) == crashedThread.toLatin1() &&
                 fields.at(1) == "0")
            return QString::fromLatin1(fields.at(3));
    }
    return QString();
}

QStringList fileLines(const QString& path)
{
    // Text ending in a newline splits into one empty string too many: "a\nb\n" gives three parts,
    // and the last is dropped. A missing file gives an empty list.
    QStringList lines = QString::fromUtf8(readAll(path)).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
} // namespace

// A real crash of a program that installs the handler as the service does: the library writes a
// dump, the report reaches the backend, and the minidump tools read the dump back.
class TestCrashReport : public QObject
{
    Q_OBJECT
    TestHttpsServer m_backend;
    QTemporaryDir m_symbols;

    // Returns without waiting for the probe. TMPDIR points into `work`, so the dump folder can be
    // recognised by its path and goes away with that folder; `work` must therefore outlive the
    // process.
    void startProbe(QProcess& probe, const QTemporaryDir& work, const QStringList& args)
    {
        QDir(work.path()).mkpath("tmp");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", work.filePath("tmp"));
        env.insert("DRAVIK_BACKEND_URL", m_backend.baseUrl());
        env.insert("DRAVIK_BACKEND_CA", m_backend.caFile());
        probe.setProcessEnvironment(env);
        probe.start(qEnvironmentVariable("DRAVIK_CRASH_PROBE"), args);
    }

private slots:
    void initTestCase()
    {
        // The route is registered before the server starts, so the first report already finds an
        // answer.
        m_backend.server().Post("/api/error_report", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        QVERIFY(m_backend.start());
        QVERIFY(writeSymbols(qEnvironmentVariable("DRAVIK_CRASH_PROBE"), m_symbols.path()));
    }

    // The ids must match those the probe signs in with, user 42 and client 7. Without a session
    // the report is expected to carry -1 for both.
    void crashIsReported_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<int>("clientId");
        QTest::addColumn<int>("userId");
        QTest::newRow("before any session") << false << -1 << -1;
        QTest::newRow("signed-in user") << true << 7 << 42;
    }

    void crashIsReported()
    {
        QFETCH(bool, session);
        QFETCH(int, clientId);
        QFETCH(int, userId);
        m_backend.clearRequests();

        // Declared before the process, so the process object is destroyed first and its folder is
        // removed after it.
        QTemporaryDir work;
        QProcess probe;
        startProbe(probe, work, session ? QStringList{"crash", work.filePath("logs")} : QStringList{"crash"});
        QVERIFY(probe.waitForFinished(120000));
        // The handler may write and send its report, but the process must still die by the signal;
        // ending with an exit code would count as a normal exit.
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);

        const QString dumpFolder = QString::fromLocal8Bit(probe.readAllStandardOutput().split('\n').first());
        QVERIFY(dumpFolder.startsWith(work.filePath("tmp") + '/'));
        const QStringList dumps = QDir(dumpFolder).entryList({"*.dmp"}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        const QString dumpPath = QDir(dumpFolder).filePath(dumps.first());
        const QByteArray dump = readAll(dumpPath);
        QVERIFY(dump.startsWith("MDMP"));

        // There is no waiting here: the report must have reached the backend by the time the probe
        // has ended.
        const QList<TestHttpsServer::Received> received = m_backend.requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().method, QStringLiteral("POST"));
        QCOMPARE(received.first().path, QStringLiteral("/api/error_report"));
        QCOMPARE(received.first().headers.value("content-type"), QStringLiteral("application/json"));

        rapidjson::Document report;
        report.Parse(received.first().body.constData(), received.first().body.size());
        QVERIFY(report.IsObject());
        QStringList members;
        for (auto m = report.MemberBegin(); m != report.MemberEnd(); ++m)
            members << QString::fromUtf8(m->name.GetString());
        QCOMPARE(members, kMembers);
        QCOMPARE(QByteArray::fromBase64(report["minidump_content"].GetString()), dump);
        QCOMPARE(QString(report["error_message"].GetString()), QStringLiteral("Uncaught exception."));
        QCOMPARE(QString(report["app_name"].GetString()), QStringLiteral("daemon"));
        QCOMPARE(QString(report["build_type"].GetString()), QStringLiteral("release"));
        QVERIFY(QRegularExpression("^[0-9a-f]{40}$").match(report["git_rev"].GetString()).hasMatch());
        // Checks just the shape, two words, day, time, year and GMT, so the test does not depend
        // on when the probe started.
        QVERIFY(QRegularExpression("^\\S{2,} \\S{2,} \\d{1,2} \\d\\d:\\d\\d:\\d\\d \\d{4} GMT$")
                    .match(QString::fromUtf8(report["started_at_utc"].GetString()))
                    .hasMatch());
        QCOMPARE(report["client_id"].GetInt(), clientId);
        QCOMPARE(report["user_id"].GetInt(), userId);

        QByteArray logText = "#LOG#";
        if (session) {
            const QString userLog =
                QDir(work.filePath("logs/user/log"))
                    .filePath(QDateTime::currentDateTimeUtc().toString("dd_MM_yyyy") + ".log");
            const QStringList lines = fileLines(userLog);
            QVERIFY(lines.last().endsWith(QString::fromUtf8("INFO: about to crash: \"null\" ü")));
            // The report is expected to hold the log lines joined without their line breaks.
            logText += lines.join(QString()).toUtf8();
        }
        const QByteArray encoded = QUrl::toPercentEncoding(QString::fromUtf8(logText));
        // The same encoded text is expected twice in a row. Before any session that is
        // "%23LOG%23%23LOG%23".
        QCOMPARE(QByteArray(report["error_logs"].GetString()), encoded + encoded);

        const QByteArray stackwalk = run(toolPath("minidump_stackwalk"), {"-m", dumpPath, m_symbols.path()});
        // Ties dump and symbols together: the frame gets this name when the module id in the dump
        // matches the symbol folder.
        QCOMPARE(topFrameFunction(stackwalk), QStringLiteral("dereferenceNull()"));
    }

    // Without a crash nothing is sent and the unused dump folder does not outlive the process.
    void orderlyExitLeavesNothing()
    {
        m_backend.clearRequests();
        QTemporaryDir work;
        QProcess probe;
        startProbe(probe, work, {"exit"});
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QString dumpFolder = QString::fromLocal8Bit(probe.readAllStandardOutput().split('\n').first());
        // Guards the next check, which an empty or garbled path would pass simply because no such
        // folder exists.
        QVERIFY(dumpFolder.startsWith(work.filePath("tmp") + '/'));
        QVERIFY(!QFileInfo::exists(dumpFolder));
        QVERIFY(m_backend.requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCrashReport)
#include "tst_crashreport.moc"
