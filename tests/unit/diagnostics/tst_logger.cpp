/*
 * Checks what the Logger writes and where: line format, daily files, collected text, journal
 * prefixes, escaping and the size cap, and at the end the texts of exceptions and the error
 * handler's line. The program has two roles: run normally it is the test, and with a folder named
 * in its environment it is a child that logs three lines and exits. The Logger reads its time from
 * m_now, which the cases move forward from 14 to 21 May 2016. Folders stay registered from case to
 * case, so the collecting case depends on those before it.
 */
#include "LogCapture.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/Logger.h"
#include "platform/Journal.h"

#include <QtTest>

// Lets the pointer type be stored in a QVariant, which the data column of exceptionTexts needs.
Q_DECLARE_METATYPE(QSharedPointer<DVException>)

namespace {
QDateTime at(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// A file that cannot be opened gives an empty list. The text "a\nb\n" splits into "a", "b" and an
// empty rest, and that rest is dropped; an empty line elsewhere is kept and would be noticed by
// the comparisons.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// In the child run, the process logs one line of each level into a daily file of the given folder.
const char* const kChildFolderVariable = "DRAVIK_TST_LOGGER_CHILD_FOLDER";

// Runs before any QCoreApplication exists. The pinned clock and the three levels must match the
// lines the parent expects in journalPrefixOnStandardOutputOnly.
int runChild(const QString& folder)
{
    Logger::instance()->setClock([] { return at("2016-05-14T09:03:27Z"); });
    Logger::instance()->startLogging(QDir(folder), "daemon");
    logDebug("d");
    logInfo("i");
    logError("e");
    return 0;
}
} // namespace

// The Logger is a process-wide singleton; the test cases run in order and build on each other.
class TestLogger : public QObject
{
    Q_OBJECT
    QTemporaryDir m_tmp;
    // Assigning this moves the Logger's time, because the clock set in initTestCase reads the
    // member on each call.
    QDateTime m_now = at("2016-05-14T09:03:27Z");

    QDir folder(const char* name)
    {
        QDir(m_tmp.path()).mkpath(name);
        return QDir(m_tmp.filePath(name));
    }

private slots:
    void initTestCase()
    {
        // The clock refers to this object, so the object has to live for as long as anything is
        // logged.
        Logger::instance()->setClock([this] { return m_now; });
    }

    // Has to come before the first startLogging(): only then are the file path and the application
    // name still empty. Lines are formatted and captured even with no file open.
    void lineFormatBeforeStart()
    {
        LogCapture log;
        logInfo("Starting daemon");
        logDebug("a\nb");
        logError(QString::fromUtf8("ü"));
        QCOMPARE(log.lines(), (QStringList{"[2016-05-14T09:03:27Z] INFO: Starting daemon",
                                           "[2016-05-14T09:03:27Z] DEBUG: a\\nb",
                                           QString::fromUtf8("[2016-05-14T09:03:27Z] ERROR: ü")}));
        QVERIFY(Logger::instance()->currentFilePath().isEmpty());
        QVERIFY(Logger::instance()->appName().isEmpty());
    }

    // Collecting gives the bare marker both with no folder and with one, as the first registered
    // folder is left out. The call here makes "first" that folder for the rest of the run.
    void collectWithFewerThanTwoFolders()
    {
        QCOMPARE(Logger::instance()->collectLogs(300), QStringLiteral("#LOG#"));
        Logger::instance()->startLogging(folder("first"), "daemon");
        QCOMPARE(Logger::instance()->collectLogs(300), QStringLiteral("#LOG#"));
    }

    void startCreatesDailyFileAndAppends()
    {
        const QDir dir = folder("common");
        QVERIFY(!QFileInfo::exists(dir.filePath("log")));
        Logger::instance()->startLogging(dir, "daemon");
        const QString path = dir.filePath("log/14_05_2016.log");
        QCOMPARE(Logger::instance()->currentFilePath(), path);
        QCOMPARE(Logger::instance()->appName(), QStringLiteral("daemon"));
        logInfo("one");
        // Starting again in the same folder appends to the day's file, which is why the expected
        // lines hold the start message twice. It also registers the folder a second time, which
        // the collecting case counts on.
        Logger::instance()->startLogging(dir, "daemon");
        logInfo("two\nthree");
        QCOMPARE(fileLines(path), (QStringList{"[2016-05-14T09:03:27Z] INFO: Starting logging at " + path,
                                               "[2016-05-14T09:03:27Z] INFO: one",
                                               "[2016-05-14T09:03:27Z] INFO: Starting logging at " + path,
                                               "[2016-05-14T09:03:27Z] INFO: two\\nthree"}));
    }

    // The file is chosen when logging starts and kept after that. The line stamped 15 May
    // therefore lands in the file of 14 May, and no file for the 15th appears. The clock stays on
    // 15 May for the next case.
    void fileNameFixedAcrossMidnight()
    {
        const QDir dir = folder("midnight");
        m_now = at("2016-05-14T23:59:59Z");
        Logger::instance()->startLogging(dir, "daemon");
        m_now = at("2016-05-15T00:00:01Z");
        logInfo("after midnight");
        QVERIFY(!QFileInfo::exists(dir.filePath("log/15_05_2016.log")));
        QCOMPARE(fileLines(dir.filePath("log/14_05_2016.log")).last(),
                 QStringLiteral("[2016-05-15T00:00:01Z] INFO: after midnight"));
    }

    void collectOrderBudgetAndKeepsLogging()
    {
        // Registered so far: first, common, common, midnight. Today is 15 May.
        const QDir user = folder("user");
        // The log folder is made by hand so that an older file is already in it before logging
        // starts.
        QDir(user.filePath("log")).mkpath(".");
        {
            QFile old(user.filePath("log/13_05_2016.log"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old1\nold2\n");
        }
        Logger::instance()->startLogging(user, "daemon"); // today's file: 15_05_2016.log
        for (int i = 0; i < 1000; ++i)
            logInfo(QString::number(i));

        // The limit counts lines. About a thousand exist in all, so 2000 takes in everything:
        // today's file first, then those of 14 May, and the one of 13 May last. Within a file the
        // lines keep their order, and they are joined without a separator.
        const QString all = Logger::instance()->collectLogs(2000);
        QVERIFY(all.startsWith("#LOG#[2016-05-15T00:00:01Z] INFO: Starting logging at "));
        QVERIFY(
            all.contains("INFO: 998[2016-05-15T00:00:01Z] INFO: 999[2016-05-14T23:59:59Z] INFO: Starting"));
        QVERIFY(all.endsWith("old1old2"));
        QVERIFY(!all.contains("first/log")); // the first registered folder is never read
        QCOMPARE(all.count("INFO: one"), 2); // a folder registered twice is read twice

        // With 300 lines allowed, the start message and the messages 0 to 298 fill the limit. It
        // is used up from the top of the first file, so 299 to 999 and the older files are left
        // out.
        const QString cut = Logger::instance()->collectLogs(300);
        QCOMPARE(cut.count("[2016-"), 300);
        QVERIFY(cut.endsWith("INFO: 298"));

        // The file keeps receiving lines after a collection.
        logInfo("still here");
        QCOMPARE(fileLines(user.filePath("log/15_05_2016.log")).last(),
                 QStringLiteral("[2016-05-15T00:00:01Z] INFO: still here"));
    }

    // The child's standard output is a file; JOURNAL_STREAM names that file, another one, or nothing.
    void journalPrefixOnStandardOutputOnly_data()
    {
        // "stdout" and "other" are keywords that the test replaces by the identity of an open
        // file. Other values go into the variable as they are, and an empty one leaves it unset.
        QTest::addColumn<QString>("journalStream");
        QTest::addColumn<bool>("prefixed");
        QTest::newRow("standard output is the journal") << "stdout" << true;
        QTest::newRow("another stream") << "other" << false;
        QTest::newRow("unset") << "" << false;
        QTest::newRow("not device:inode") << "12:ab" << false;
        QTest::newRow("device only") << "12" << false;
    }

    void journalPrefixOnStandardOutputOnly()
    {
        QFETCH(QString, journalStream);
        QFETCH(bool, prefixed);
        QTemporaryDir dir;
        const QString outPath = dir.filePath("stdout");
        QFile out(outPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QFile other(dir.filePath("other"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        QByteArray stream = journalStream.toLatin1();
        if (journalStream == "stdout")
            stream = platform::streamIdentity(out.handle());
        else if (journalStream == "other")
            stream = platform::streamIdentity(other.handle());
        out.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The test itself may run under a service manager that sets this variable, and the child
        // would inherit it.
        env.remove("JOURNAL_STREAM");
        if (!stream.isEmpty())
            env.insert("JOURNAL_STREAM", QString::fromLatin1(stream));
        // Starts this same program again; main() sees the folder variable and logs the three lines
        // instead of running the tests.
        env.insert(kChildFolderVariable, dir.path());
        QProcess child;
        child.setProcessEnvironment(env);
        child.setStandardOutputFile(outPath);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);

        const QString start =
            "[2016-05-14T09:03:27Z] INFO: Starting logging at " + dir.filePath("log/14_05_2016.log");
        const QStringList plain{start, "[2016-05-14T09:03:27Z] DEBUG: d", "[2016-05-14T09:03:27Z] INFO: i",
                                "[2016-05-14T09:03:27Z] ERROR: e"};
        // The prefixes are syslog priorities: 7 for debug, 6 for info and 3 for error. They go to
        // standard output only, so the file is compared with the plain lines in every row.
        const QStringList journal{"<6>" + plain[0], "<7>" + plain[1], "<6>" + plain[2], "<3>" + plain[3]};
        QCOMPARE(fileLines(outPath), prefixed ? journal : plain);
        QCOMPARE(fileLines(dir.filePath("log/14_05_2016.log")), plain);
    }

    // Whatever a message holds, it is one line in the file and on standard output.
    void controlCharactersEscaped_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        QTest::newRow("forged line") << "PING/x\n[2030-01-01T00:00:00Z] ERROR: forged line"
                                     << "PING/x\\n[2030-01-01T00:00:00Z] ERROR: forged line";
        QTest::newRow("CR LF") << "a\r\nb"
                               << "a\\r\\nb";
        QTest::newRow("lone CR") << "a\rb"
                                 << "a\\rb";
        QTest::newRow("tab") << "a\tb"
                             << "a\\tb";
        // The length is given because a plain C string would end at the NUL and leave just "a".
        QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << "a\\x00b";
        QTest::newRow("terminal escape") << "\x1b[2Jx"
                                         << "\\x1b[2Jx";
        QTest::newRow("DEL") << "a\x7f"
                             << "a\\x7f";
        QTest::newRow("C1 next line") << QString(QChar(0x85)) + "x"
                                      << "\\x85x";
        QTest::newRow("trailing LF") << "end\n"
                                     << "end\\n";
        // A backslash is not doubled, so a message holding a backslash and an n looks the same in
        // the log as one holding a line feed.
        QTest::newRow("backslash kept") << "C:\\Dravik\\log\\n"
                                        << "C:\\Dravik\\log\\n";
        // U+2028 separates lines in Unicode but is not a control character, so it is written
        // unchanged.
        QTest::newRow("non-ASCII kept") << QString::fromUtf8("ü\u2028€") << QString::fromUtf8("ü\u2028€");
    }

    void controlCharactersEscaped()
    {
        QFETCH(QString, message);
        QFETCH(QString, written);
        const QDir dir = folder("escaped");
        m_now = at("2016-05-20T10:00:00Z");
        Logger::instance()->startLogging(dir, "daemon");
        // The rows share one file, and each start adds a line of its own. Counting after the start
        // leaves the message as the only line that may be added.
        const int before = fileLines(dir.filePath("log/20_05_2016.log")).size();
        LogCapture log;
        logError(message);
        const QString line = "[2016-05-20T10:00:00Z] ERROR: " + written;
        QCOMPARE(log.lines(), QStringList{line});
        const QStringList lines = fileLines(dir.filePath("log/20_05_2016.log"));
        QCOMPARE(lines.size(), before + 1);
        QCOMPARE(lines.last(), line);
    }

    // A day's file past its cap takes one line that says so, then nothing more that day, even after
    // a restart; standard output keeps every line.
    void dailyFileSizeCap()
    {
        const QDir dir = folder("capped");
        m_now = at("2016-05-21T10:00:00Z");
        const QString path = dir.filePath("log/21_05_2016.log");
        const QString full = "[2016-05-21T10:00:00Z] ERROR: Logger: the log file " + path +
                             " has reached its size limit of 400 bytes; no more lines go to it today";
        Logger::instance()->setFileSizeCap(400);
        Logger::instance()->startLogging(dir, "daemon");
        LogCapture log;
        // Each line takes 70 bytes: 23 for the stamp, 6 for the level, 40 of text and a line feed.
        // Twenty of them make 1400 bytes, so the cap of 400 is passed well before the last.
        for (int i = 0; i < 20; ++i)
            logInfo(QString("%1 ").arg(i).leftJustified(40, 'x'));
        const QStringList lines = fileLines(path);
        QCOMPARE(lines.last(), full);
        QCOMPARE(lines.count(full), 1);
        // The size without the notice and its line feed, that is, what the ordinary lines took up;
        // the cap applies to these, and the notice may go beyond it.
        const qint64 beforeNotice = QFileInfo(path).size() - full.toUtf8().size() - 1;
        QVERIFY(beforeNotice <= 400);
        QVERIFY(beforeNotice > 400 - 60); // filled up to the cap, not stopped early
        // Dropping the first 23 characters removes the stamp and the space after it, leaving level
        // and message.
        QCOMPARE(log.count(full.mid(23)), 1);
        QVERIFY(log.lines().contains("[2016-05-21T10:00:00Z] INFO: 19 " + QString(37, 'x')));

        Logger::instance()->startLogging(dir, "daemon");
        logInfo("after restart");
        // Neither the start message nor a second notice is added to the full file.
        QCOMPARE(fileLines(path), lines);
        QVERIFY(log.contains("INFO: after restart"));
        // The cap belongs to the process-wide Logger and would otherwise stay at 400 for the cases
        // that follow.
        Logger::instance()->setFileSizeCap(0);
    }

    void exceptionTexts_data()
    {
        QTest::addColumn<QSharedPointer<DVException>>("exception");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QSharedPointer<DVException>(new DVException) << "Unknown dravik exception.";
        QTest::newRow("custom") << QSharedPointer<DVException>(new DVCustomException(
                                       "SocketUtils", "Could not find open port on the machine."))
                                << "Exception in SocketUtils, Could not find open port on the machine.";
        QTest::newRow("io") << QSharedPointer<DVException>(new DVIOException("X")) << "IO exception in X";
        // An empty path still leaves "Path: " with its trailing space.
        QTest::newRow("not found") << QSharedPointer<DVException>(new DVIONotFoundException("DataStore", ""))
                                   << "IO exception in DataStore, file or path not found. Path: ";
        QTest::newRow("utf8") << QSharedPointer<DVException>(new DVCustomException("a", "\xc3\xbc"))
                              << QString::fromUtf8("Exception in a, ü");
    }

    void exceptionTexts()
    {
        QFETCH(QSharedPointer<DVException>, exception);
        QFETCH(QString, text);
        // Called through a pointer to the base class, so each derived type has to supply its own
        // text.
        QCOMPARE(exception->message(), text);
    }

    void errorHandlerLogsAndSignals()
    {
        LogCapture log;
        QSignalSpy spy(CustomErrorHandler::instance(), &CustomErrorHandler::sig_abortExec);
        CustomErrorHandler::instance()->handle(new DVCustomException("S", "m"));
        QCOMPARE(log.entries(), QStringList{"ERROR: Exception in S, m"});
        // No event loop runs in this case, so the signal has to be emitted before handle()
        // returns.
        QCOMPARE(spy.count(), 1);
    }
};

int main(int argc, char** argv)
{
    // Checked before anything else: a child that went on to the tests would start children of its
    // own. An empty value counts as not set.
    const QString childFolder = qEnvironmentVariable(kChildFolderVariable);
    if (!childFolder.isEmpty())
        return runChild(childFolder);
    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_logger.moc"
