/*
 * Drives the process-wide Logger through its whole life: lines before a file exists, daily files,
 * midnight, retention, the size cap, collection and Qt's own messages. The logger asks m_now for
 * the time, so a case moves the date by setting that member, and both the date and the folders
 * logged into carry over to the cases after it. Their order therefore matters, and a case run
 * alone can behave differently. For the journal prefixes the program starts itself again as a
 * child, which main() recognizes by an environment variable and sends to runChild() instead of the
 * tests.
 */
#include "LogCapture.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "platform/Journal.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>
#include <vector>

// Table columns carry their values as QVariant, so addColumn() and QFETCH need this type known to
// Qt's metatype system.
Q_DECLARE_METATYPE(QSharedPointer<DVException>)

namespace {
QDateTime at(const char* iso)
{
    // The trailing Z in the texts makes the result a UTC time.
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// The lines without their line feeds: "a\nb\n" gives a and b. An empty file and one that cannot be
// opened both give an empty list.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // Text that ends in a line feed leaves an empty last piece, which is no line. Only one is
    // dropped, so an empty line at the end of a file would still show.
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Creates the file or replaces what it held, and returns false unless all the bytes were taken.
bool touch(const QString& path, const QByteArray& content = QByteArray())
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Masking a file's permissions with this leaves nothing when the group and others have no rights.
const QFileDevice::Permissions kAnyoneButOwner = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::WriteOther | QFileDevice::ExeOther;

// In the child run, the process logs one line of each level into a daily file of the given folder.
const char* const kChildFolderVariable = "DRAVIK_TST_LOGGER_CHILD_FOLDER";

// Starts as the service's main() does: asks the platform whether standard output is the journal.
int runChild(const QString& folder)
{
    // Output mode and clock are set before startLogging(), because that call already logs a line,
    // which needs the right prefix and the fixed time.
    Logger::instance()->setJournalOutput(platform::standardOutputIsJournal());
    Logger::instance()->setClock([] { return at("2016-05-14T09:03:27Z"); });
    Logger::instance()->startLogging(QDir(folder), "daemon");
    // The parent expects these after the start line, in this order: DEBUG, INFO, ERROR.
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
    // The time the logger sees. A case that changes it leaves the new value to the cases after it,
    // unless it puts the old one back.
    QDateTime m_now = at("2016-05-14T09:03:27Z");

    // Makes the folder if needed. The same name gives the same folder again, so cases that need
    // untouched files use a name of their own.
    QDir folder(const char* name)
    {
        QDir(m_tmp.path()).mkpath(name);
        return QDir(m_tmp.filePath(name));
    }

private slots:
    void initTestCase()
    {
        // The clock reads m_now at each call, so setting the member is enough to move the logger's
        // time.
        Logger::instance()->setClock([this] { return m_now; });
    }

    // Has to run before the first startLogging(): it expects an empty file path and application
    // name.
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

    // The time as Qt writes it in ISO form, from any clock; lines in one second share it, the next
    // second has its own.
    void timeOfTheLine_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::newRow("leap day, end of day") << at("2024-02-29T23:59:59Z");
        QTest::newRow("new year") << at("2027-01-01T00:00:00Z");
        // 09:05:07.999 is written as 09:05:07Z, cut off and not rounded up.
        QTest::newRow("milliseconds dropped") << QDateTime(QDate(2026, 12, 14), QTime(9, 5, 7, 999), Qt::UTC);
        QTest::newRow("three-digit year") << QDateTime(QDate(999, 3, 4), QTime(5, 6, 7), Qt::UTC);
        // 7200 seconds is two hours ahead of UTC, so 12:00 has to be written as 10:00:00Z.
        QTest::newRow("local time given")
            << QDateTime(QDate(2026, 7, 1), QTime(12, 0, 0), Qt::OffsetFromUTC, 7200);
    }

    void timeOfTheLine()
    {
        QFETCH(QDateTime, time);
        const QDateTime saved = m_now;
        LogCapture log;
        // The same second twice, then the next, would show a time text kept too long. For the leap
        // day the third line has to read 2024-03-01T00:00:00Z.
        for (const QDateTime& now : {time, time, time.addSecs(1)}) {
            m_now = now;
            logInfo("x");
        }
        // Put back before the comparison, because a failing QCOMPARE leaves the function at once
        // and later cases depend on m_now.
        m_now = saved;
        QCOMPARE(log.lines(),
                 (QStringList{"[" + time.toUTC().toString(Qt::ISODate) + "] INFO: x",
                              "[" + time.toUTC().toString(Qt::ISODate) + "] INFO: x",
                              "[" + time.addSecs(1).toUTC().toString(Qt::ISODate) + "] INFO: x"}));
    }

    // With no folder or just one, the collection is the bare marker "#LOG#", even though starting
    // in "first" has already written a line there.
    void collectWithFewerThanTwoFolders()
    {
        QCOMPARE(Logger::instance()->collectLogs(300), QStringLiteral("#LOG#"));
        Logger::instance()->startLogging(folder("first"), "daemon");
        QCOMPARE(Logger::instance()->collectLogs(300), QStringLiteral("#LOG#"));
    }

    void startCreatesDailyFileAndAppends()
    {
        const QDir dir = folder("common");
        // startLogging() has to make the "log" subfolder itself.
        QVERIFY(!QFileInfo::exists(dir.filePath("log")));
        Logger::instance()->startLogging(dir, "daemon");
        const QString path = dir.filePath("log/14_05_2016.log");
        QCOMPARE(Logger::instance()->currentFilePath(), path);
        QCOMPARE(Logger::instance()->appName(), QStringLiteral("daemon"));
        logInfo("one");
        // Starting again on the same day appends to the file and adds another start line; "one"
        // must survive.
        Logger::instance()->startLogging(dir, "daemon");
        logInfo("two\nthree");
        QCOMPARE(fileLines(path), (QStringList{"[2016-05-14T09:03:27Z] INFO: Starting logging at " + path,
                                               "[2016-05-14T09:03:27Z] INFO: one",
                                               "[2016-05-14T09:03:27Z] INFO: Starting logging at " + path,
                                               "[2016-05-14T09:03:27Z] INFO: two\\nthree"}));
    }

    // The first line after midnight goes to the new day's file, in the same folder; the change of day
    // removes files that have just passed the retention period.
    void rollOverAtMidnight()
    {
        const QDir dir = folder("midnight");
        QDir(dir.filePath("log")).mkpath(".");
        // On 14 May this file is exactly 14 days old and stays; on 15 May it is 15 days old and
        // has to go.
        QVERIFY(touch(dir.filePath("log/30_04_2016.log"))); // 14 days before 14 May
        m_now = at("2016-05-14T23:59:59Z");
        Logger::instance()->startLogging(dir, "daemon");
        logInfo("before midnight");
        QVERIFY(QFileInfo::exists(dir.filePath("log/30_04_2016.log")));

        m_now = at("2016-05-15T00:00:01Z");
        // No startLogging() in between: writing a line is what notices the new day, opens the next
        // file and clears old ones.
        logInfo("after midnight");
        const QString next = dir.filePath("log/15_05_2016.log");
        QCOMPARE(Logger::instance()->currentFilePath(), next);
        // The new day's file begins with the message itself, without a start line.
        QCOMPARE(fileLines(next), QStringList{"[2016-05-15T00:00:01Z] INFO: after midnight"});
        QCOMPARE(fileLines(dir.filePath("log/14_05_2016.log")).last(),
                 QStringLiteral("[2016-05-14T23:59:59Z] INFO: before midnight"));
        QVERIFY(!QFileInfo::exists(dir.filePath("log/30_04_2016.log")));
        // A file opened at midnight gets the same owner-only permissions as one opened at a start.
        QCOMPARE(QFileInfo(next).permissions() & kAnyoneButOwner, QFileDevice::Permissions());
    }

    void collectNewestLinesOrderAndKeepsLogging()
    {
        // Registered so far: first, common (twice), midnight. Today is 15 May.
        const QDir user = folder("user");
        QDir(user.filePath("log")).mkpath(".");
        QVERIFY(touch(user.filePath("log/13_05_2016.log"), "old1\nold2\n"));
        Logger::instance()->startLogging(user, "daemon"); // today's file: 15_05_2016.log
        for (int i = 0; i < 1000; ++i)
            logInfo(QString::number(i));

        // 2000 is more than all the lines there are, so the whole order shows: 15 May from "user"
        // and "midnight", then 14 May from "midnight" and "common", then 13 May from "user". Lines
        // follow each other without a separator.
        const QString all = Logger::instance()->collectLogs(2000);
        QVERIFY(all.startsWith("#LOG#[2016-05-15T00:00:01Z] INFO: Starting logging at "));
        QVERIFY(all.contains("INFO: 999[2016-05-15T00:00:01Z] INFO: after midnight"
                             "[2016-05-14T23:59:59Z] INFO: Starting logging at "));
        QVERIFY(all.endsWith("INFO: two\\nthreeold1old2"));
        // The start line in that folder's file holds its path, so the path would appear here if
        // the file were read.
        QVERIFY(!all.contains("first/log")); // the folder named first is not read
        QCOMPARE(all.count("INFO: one"), 1); // a folder registered twice is read once

        // The newest lines of the day, up to the line written just before the collection.
        const QString cut = Logger::instance()->collectLogs(300);
        // Each line starts with its time, so counting that start counts the lines. The 300 newest
        // of 0 to 999 are 700 to 999.
        QCOMPARE(cut.count("[2016-"), 300);
        QVERIFY(cut.startsWith("#LOG#[2016-05-15T00:00:01Z] INFO: 700[2016-05-15T00:00:01Z] INFO: 701"));
        QVERIFY(cut.endsWith("INFO: 999"));

        // The file keeps receiving lines after a collection.
        logInfo("still here");
        QCOMPARE(fileLines(user.filePath("log/15_05_2016.log")).last(),
                 QStringLiteral("[2016-05-15T00:00:01Z] INFO: still here"));
        QVERIFY(Logger::instance()->collectLogs(1).endsWith("] INFO: still here"));
    }

    // Log files are the owner's alone, also one that an older version left readable to others.
    void filesOwnerOnly()
    {
        const QDir dir = folder("permissions");
        QDir(dir.filePath("log")).mkpath(".");
        const QString path = dir.filePath("log/15_05_2016.log");
        // The file exists before logging starts, so its open permissions come from here and
        // startLogging() has to tighten them.
        QVERIFY(touch(path));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
        Logger::instance()->startLogging(dir, "daemon");
        QCOMPARE(QFileInfo(path).permissions() & kAnyoneButOwner, QFileDevice::Permissions());
        // The owner must keep reading and writing, or the logger could not use the file on a later
        // start.
        QVERIFY(QFileInfo(path).permissions().testFlag(QFileDevice::ReadOwner));
        QVERIFY(QFileInfo(path).permissions().testFlag(QFileDevice::WriteOwner));
    }

    // A log that links to a device (runs that keep no lines link it to the null device) leaves the
    // device's modes alone: a node of the null device of the test's own shows it.
    void deviceKeepsItsModes()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to make a device node");
        const QDir dir = folder("device");
        QDir(dir.filePath("log")).mkpath(".");
        const QString node = dir.filePath("null");
        QCOMPARE(::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        QVERIFY(::chmod(QFile::encodeName(node).constData(), 0666) == 0); // whatever the umask
        // The link carries the name of today's file, built from the same date the logger uses, so
        // startLogging() opens the device through it.
        QVERIFY(QFile::link(node, dir.filePath("log/" + m_now.date().toString("dd_MM_yyyy") + ".log")));
        Logger::instance()->startLogging(dir, "daemon");
        logInfo("into the null device");
        // The link must still be there and not have been replaced by an ordinary file.
        QCOMPARE(QFileInfo(Logger::instance()->currentFilePath()).symLinkTarget(), node);
        struct stat status = {};
        QCOMPARE(::stat(QFile::encodeName(node).constData(), &status), 0);
        // Tightening the mode through the link would take the device away from other users, so all
        // of 0666 has to remain.
        QCOMPARE(status.st_mode & 07777, mode_t(0666));
    }

    // The child's standard output is a file; JOURNAL_STREAM names that file, another one, or nothing.
    void journalPrefixOnStandardOutputOnly_data()
    {
        QTest::addColumn<QString>("journalStream");
        QTest::addColumn<bool>("prefixed");
        // "stdout" and "other" stand for the identity of a real file, which the test looks up. The
        // remaining texts go into the variable as they are, and an empty one leaves it unset.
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
        // Starts as the row's own text; for the two named rows streamIdentity() replaces it with
        // that of the open file.
        QByteArray stream = journalStream.toLatin1();
        if (journalStream == "stdout")
            QVERIFY(platform::streamIdentity(out.handle(), stream));
        else if (journalStream == "other")
            QVERIFY(platform::streamIdentity(other.handle(), stream));
        out.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The test may itself run under systemd, whose value would otherwise reach the child.
        env.remove("JOURNAL_STREAM");
        if (!stream.isEmpty())
            env.insert("JOURNAL_STREAM", QString::fromLatin1(stream));
        // With this variable set, the child takes the runChild() path in main() and runs no tests.
        env.insert(kChildFolderVariable, dir.path());
        QProcess child;
        child.setProcessEnvironment(env);
        // The child opens the existing file and empties it, so its inode stays the one looked up
        // above and the match holds.
        child.setStandardOutputFile(outPath);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);

        const QString start =
            "[2016-05-14T09:03:27Z] INFO: Starting logging at " + dir.filePath("log/14_05_2016.log");
        const QStringList plain{start, "[2016-05-14T09:03:27Z] DEBUG: d", "[2016-05-14T09:03:27Z] INFO: i",
                                "[2016-05-14T09:03:27Z] ERROR: e"};
        // The numbers are syslog priorities as the journal reads them: 7 for debug, 6 for
        // information, 3 for an error. The start line is an INFO line, so it has 6.
        const QStringList journal{"<6>" + plain[0], "<7>" + plain[1], "<6>" + plain[2], "<3>" + plain[3]};
        QCOMPARE(fileLines(outPath), prefixed ? journal : plain);
        // The log file has no prefixes, whatever standard output is.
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
        // The length is given because the text would otherwise end at the NUL.
        QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << "a\\x00b";
        QTest::newRow("terminal escape") << "\x1b[2Jx"
                                         << "\\x1b[2Jx";
        QTest::newRow("DEL") << "a\x7f"
                             << "a\\x7f";
        // Built from a QChar, as the lone byte 0x85 in a literal would not be valid UTF-8.
        QTest::newRow("C1 next line") << QString(QChar(0x85)) + "x"
                                      << "\\x85x";
        QTest::newRow("trailing LF") << "end\n"
                                     << "end\\n";
        // Backslashes are not doubled, so a typed backslash followed by n and an escaped line feed
        // look the same in the log.
        QTest::newRow("backslash kept") << "C:\\Dravik\\log\\n"
                                        << "C:\\Dravik\\log\\n";
        // U+2028 separates lines in Unicode but is no control character, so it passes unchanged.
        QTest::newRow("non-ASCII kept") << QString::fromUtf8("ü\u2028€") << QString::fromUtf8("ü\u2028€");
    }

    void controlCharactersEscaped()
    {
        QFETCH(QString, message);
        QFETCH(QString, written);
        const QDir dir = folder("escaped");
        m_now = at("2016-05-20T10:00:00Z");
        Logger::instance()->startLogging(dir, "daemon");
        // Counted after startLogging(), which adds a start line for each row; the rows share one
        // file.
        const int before = fileLines(dir.filePath("log/20_05_2016.log")).size();
        LogCapture log;
        logError(message);
        const QString line = "[2016-05-20T10:00:00Z] ERROR: " + written;
        QCOMPARE(log.lines(), QStringList{line});
        const QStringList lines = fileLines(dir.filePath("log/20_05_2016.log"));
        // Just one line more, so a message with a line feed inside cannot have made two.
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
        // Set before the start, so the start line counts toward the 400 bytes as well.
        Logger::instance()->setFileSizeCap(400);
        Logger::instance()->startLogging(dir, "daemon");
        LogCapture log;
        // Each message is 40 characters and its line takes 70 bytes with the time, the level and
        // the line feed. Twenty of them make 1400 bytes, well past the cap.
        for (int i = 0; i < 20; ++i)
            logInfo(QString("%1 ").arg(i).leftJustified(40, 'x'));
        const QStringList lines = fileLines(path);
        QCOMPARE(lines.last(), full);
        // The notice appears once although many more lines are refused after it.
        QCOMPARE(lines.count(full), 1);
        // The size without the notice and its line feed. The notice may go beyond the cap; the
        // lines before it may not.
        const qint64 beforeNotice = QFileInfo(path).size() - full.toUtf8().size() - 1;
        QVERIFY(beforeNotice <= 400);
        QVERIFY(beforeNotice > 400 - 60); // filled up to the cap, not stopped early
        // The first 23 characters are the time in brackets and a space, so the search text starts
        // at "ERROR: ".
        QCOMPARE(log.count(full.mid(23)), 1);
        QVERIFY(log.lines().contains("[2016-05-21T10:00:00Z] INFO: 19 " + QString(37, 'x')));

        Logger::instance()->startLogging(dir, "daemon");
        logInfo("after restart");
        // Unchanged after the second start, so not even the start line was added.
        QCOMPARE(fileLines(path), lines);
        QVERIFY(log.contains("INFO: after restart"));

        // The next day's file takes lines again.
        m_now = at("2016-05-22T00:00:00Z");
        logInfo("next day");
        QCOMPARE(fileLines(dir.filePath("log/22_05_2016.log")),
                 QStringList{"[2016-05-22T00:00:00Z] INFO: next day"});
        // The logger is shared by the whole process, and the small cap must not reach the cases
        // below.
        Logger::instance()->setFileSizeCap(0);
    }

    // Daily files older than 14 days go from every folder logged into, at each start; other files
    // stay, and one that cannot be removed is an ERROR line.
    void retention()
    {
        m_now = at("2016-06-30T12:00:00Z");
        // 16 June is 14 days before 30 June and stays. A future date, the impossible 32 January,
        // and names that are not exactly a date with ".log" stay too.
        const QStringList kept{"30_06_2016.log", "29_06_2016.log", "16_06_2016.log",   "01_07_2016.log",
                               "notes.log",      "32_01_2016.log", "15_06_2016.log.1", "readme.txt"};
        // 15 June is 15 days back, the first day past the limit.
        const QStringList removed{"15_06_2016.log", "01_04_2016.log", "26_05_2015.log"};
        const QDir a = folder("retainA");
        const QDir b = folder("retainB");
        for (const QDir& dir : {a, b}) {
            QDir(dir.filePath("log")).mkpath(".");
            for (const QString& name : kept + removed)
                QVERIFY(touch(dir.filePath("log/" + name), "x\n"));
        }
        // A folder with something inside, named like an old daily file, cannot be removed as a
        // file. It provokes the ERROR line even when the test runs as root.
        const QString stuck = a.filePath("log/01_01_2016.log");
        QVERIFY(QDir().mkpath(stuck + "/inside"));

        LogCapture log;
        Logger::instance()->startLogging(a, "daemon");
        const auto names = [](const QDir& dir) {
            // Folders are listed as well, so the one that could not be removed shows up in the
            // names.
            QStringList list = QDir(dir.filePath("log")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            list.sort();
            return list;
        };
        QStringList expected = kept;
        expected.append("01_01_2016.log");
        expected.sort();
        QCOMPARE(names(a), expected);
        const QStringList errors = log.entries().filter("ERROR: ");
        // Exactly one error: the other old files went without trouble, and the failure did not
        // stop the clearing.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(
            errors.first().startsWith("ERROR: Logger: could not remove the old log file " + stuck + ": "),
            qPrintable(errors.first()));
        QVERIFY(names(b).contains("01_04_2016.log")); // not logged into yet

        // Out of the way before the next start, which clears folder a again and would log the same
        // error.
        QVERIFY(QDir(stuck).removeRecursively());
        Logger::instance()->startLogging(b, "daemon");
        expected = kept;
        expected.sort();
        QCOMPARE(names(b), expected);
        // Starting in b must leave a in order as well, since both are now registered.
        QCOMPARE(names(a), expected);
    }

    // The ends of the files, in the order: today's files newest folder first, then each day before,
    // five days in all, within the line budget. A file is written as "<folder><days back>:<index>"
    // lines, each padded with 'x' to the given length.
    void collectFromTheEnds_data()
    {
        QTest::addColumn<QStringList>("folders"); // in the order logging is started in them
        QTest::addColumn<QStringList>("files");   // folder, days back, lines (-1: no log folder), line length
        QTest::addColumn<int>("budget");
        QTest::addColumn<QStringList>("expected"); // file and range of lines
        // 5000 lines with a budget of 300 leave the last 300, 4700 to 4999.
        QTest::newRow("newest lines of a large file")
            << QStringList{"a"} << QStringList{"a 0 5000 80"} << 300 << QStringList{"a0 4700-4999"};
        // 100 + 50 + 100 lines use 250 of the 300, so yesterday's file in a gives only its last
        // 50. b comes first because logging started there last.
        QTest::newRow("budget runs over folders and days")
            << QStringList{"a", "b"} << QStringList{"b 0 100 0", "a 0 50 0", "b 1 100 0", "a 1 100 0"} << 300
            << QStringList{"b0 0-99", "a0 0-49", "b1 0-99", "a1 50-99"};
        // Today is day 0, so five days reach back to day 4 and the line of day 5 is left out.
        QTest::newRow("five days back, missing days skipped")
            << QStringList{"a"} << QStringList{"a 0 1 0", "a 2 2 0", "a 4 1 0", "a 5 1 0"} << 300
            << QStringList{"a0 0-0", "a2 0-1", "a4 0-0"};
        QTest::newRow("a folder named again is read once, as the newest")
            << QStringList{"a", "b", "a"} << QStringList{"a 0 2 0", "b 0 2 0"} << 300
            << QStringList{"a0 0-1", "b0 0-1"};
        QTest::newRow("an empty file and a folder without log files")
            << QStringList{"none", "a", "empty"} << QStringList{"a 0 3 0", "empty 0 0 0", "none 0 -1 0"} << 2
            << QStringList{"a0 1-2"};
        // A line takes 100,001 bytes with its line feed. Two fit into 262,144 bytes and a third
        // does not, yet the short lines of the other folder still follow.
        QTest::newRow("at most 256 KiB of long lines")
            << QStringList{"a", "b"} << QStringList{"b 0 10 100000", "a 0 10 0"} << 300
            << QStringList{"b0 8-9", "a0 0-9"};
        // One line of 300,000 characters is larger than 256 KiB. No part of it may appear, and it
        // must not keep the other file from being read.
        QTest::newRow("a line too long to read is left out")
            << QStringList{"a", "b"} << QStringList{"b 0 1 300000", "a 0 10 0"} << 300
            << QStringList{"a0 0-9"};
    }

    void collectFromTheEnds()
    {
        QFETCH(QStringList, folders);
        QFETCH(QStringList, files);
        QFETCH(int, budget);
        QFETCH(QStringList, expected);
        // Each row has days of its own, far from those of the rows before.
        static int row = 0;
        // The rows are ten days apart while a collection reaches back five, so files of earlier
        // rows fall outside it. row grows here, so the first row uses 1 August and the prefix
        // "collect1-".
        m_now = at("2016-08-01T12:00:00Z").addDays(10 * row++);
        const QString prefix = QString("collect%1-").arg(row);
        // Starting comes before the files are written: it registers the folders in order, and the
        // start lines it leaves in today's files are replaced by touch() below.
        for (const QString& name : folders)
            Logger::instance()->startLogging(folder(qPrintable(prefix + name)), "daemon");

        QMap<QString, int> lengths;
        // Builds a line the same way for the files and for the expected text: index 7 of "a0" with
        // length 6 is "a0:7xx". A length of 0 adds no padding, and leftJustified() does not
        // shorten. lengths is captured by reference, so entries added later count.
        const auto lineOf = [&lengths](const QString& file, int index) {
            return (file + ':' + QString::number(index)).leftJustified(lengths.value(file), 'x');
        };
        for (const QString& row : files) {
            const QStringList f = row.split(' ');
            // "b 1 100 0" is folder b, one day back, 100 lines, no padding; its key is "b1".
            const QString file = f[0] + f[1];
            lengths[file] = f[3].toInt();
            const QDir dir(m_tmp.filePath(prefix + f[0]));
            // The start has just made a log folder here, so it is removed again to get a
            // registered folder without one.
            if (f[2].toInt() < 0) {
                QVERIFY(QDir(dir.filePath("log")).removeRecursively());
                continue;
            }
            QDir(dir.filePath("log")).mkpath(".");
            QByteArray content;
            for (int i = 0; i < f[2].toInt(); ++i)
                content += lineOf(file, i).toUtf8() + '\n';
            QVERIFY(touch(
                dir.filePath("log/" + m_now.date().addDays(-f[1].toInt()).toString("dd_MM_yyyy") + ".log"),
                content));
        }

        QString want = "#LOG#";
        for (const QString& range : expected) {
            // "a0 4700-4999" splits into the file key and the first and last index, both included.
            const QStringList r = range.split(QRegularExpression("[ -]"));
            for (int i = r[1].toInt(); i <= r[2].toInt(); ++i)
                want += lineOf(r[0], i);
        }
        const QString got = Logger::instance()->collectLogs(budget);
        // A wrong length ends the case before the texts themselves, which can be hundreds of
        // kilobytes, are compared.
        QCOMPARE(got.size(), want.size());
        QCOMPARE(got, want);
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
        // An empty path leaves the text ending after "Path: ".
        QTest::newRow("not found") << QSharedPointer<DVException>(new DVIONotFoundException("DataStore", ""))
                                   << "IO exception in DataStore, file or path not found. Path: ";
        // The two bytes are the UTF-8 form of ü and have to be read as such, not as two Latin-1
        // characters.
        QTest::newRow("utf8") << QSharedPointer<DVException>(new DVCustomException("a", "\xc3\xbc"))
                              << QString::fromUtf8("Exception in a, ü");
    }

    void exceptionTexts()
    {
        QFETCH(QSharedPointer<DVException>, exception);
        QFETCH(QString, text);
        QCOMPARE(exception->message(), text);
    }

    // Qt's own messages land in the log at their level, also from other threads, one whole line each.
    void qtMessagesGoThroughTheLog()
    {
        LogCapture log;
        // The earlier handler is kept so that it can be put back at the end.
        const QtMessageHandler previous = Logger::installQtMessageHandler();
        qDebug("a debug line");
        qInfo("an info line");
        qWarning("a warning");
        qCritical("a critical one");
        // A named category appears after "Qt"; messages of the default category carry no name.
        QLoggingCategory category("qt.network.ssl");
        qCWarning(category, "no peer certificate");
        // Qt's warnings count as errors here, as the log has no level between INFO and ERROR.
        // entries() gives the lines without their time.
        QCOMPARE(log.entries(),
                 (QStringList{"DEBUG: Qt: a debug line", "INFO: Qt: an info line", "ERROR: Qt: a warning",
                              "ERROR: Qt: a critical one", "ERROR: Qt qt.network.ssl: no peer certificate"}));

        const int threads = 4, each = 200;
        std::vector<std::thread> writers;
        // Four threads log 200 warnings each at the same time, 800 lines that must neither mix nor
        // get lost.
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < each; ++i)
                    qWarning("writer %d line %d", t, i);
            });
        // All writers have to finish before the handler is changed and the lines are counted.
        for (std::thread& writer : writers)
            writer.join();
        qInstallMessageHandler(previous);
        // The first five entries are the single messages compared above.
        const QStringList lines = log.entries().mid(5);
        QCOMPARE(lines.size(), threads * each);
        // The pattern covers the whole line, so pieces of two messages run together would not
        // match. The order between threads is left open.
        for (const QString& line : lines)
            QVERIFY2(QRegularExpression("^ERROR: Qt: writer \\d line \\d+$").match(line).hasMatch(),
                     qPrintable(line));
    }

    void errorHandlerLogsAndSignals()
    {
        LogCapture log;
        // The spy has to exist before handle() is called, as it records only signals sent after
        // that.
        QSignalSpy spy(CustomErrorHandler::instance(), &CustomErrorHandler::sig_abortExec);
        CustomErrorHandler::instance()->handle(new DVCustomException("S", "m"));
        QCOMPARE(log.entries(), QStringList{"ERROR: Exception in S, m"});
        QCOMPARE(spy.count(), 1);
    }
};

int main(int argc, char** argv)
{
    // Decided before anything of QtTest runs. Without this branch, the child started by
    // journalPrefixOnStandardOutputOnly() would run the tests again and start children of its own.
    const QString childFolder = qEnvironmentVariable(kChildFolderVariable);
    if (!childFolder.isEmpty())
        return runChild(childFolder);
    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_logger.moc"
