#pragma once

#include "log/Clock.h"

#include <QDateTime>
#include <QDir>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>

class QFile;

// Process-wide log writer: one line per message to standard output and, once started, to the
// daily file "log/dd_MM_yyyy.log" (UTC date) of the folder logging was last started in; the first
// line of a new day opens that day's file. Daily files older than 14 days are removed from every
// folder logged into, at each start and each change of day. Files are readable by the owner only. When
// the program says that standard output is the system journal, its lines start with the syslog priority
// of their level. Control
// characters in a message are escaped, so each message is one line. A day's file that reaches its size cap
// (50 MiB) gets one line saying so and no more lines that day; standard output still gets them.
// Any thread may log; lines are written whole, one at a time.
class Logger
{
public:
    using LineObserver = std::function<void(const QString& line)>;

    static Logger* instance();
    // Routes Qt's own messages (qDebug .. qFatal of Qt and of libraries on it) into this log: debug as
    // DEBUG, info as INFO, warnings and worse as ERROR, prefixed "Qt: " (or "Qt <category>: ").
    // Returns the handler it replaced.
    static QtMessageHandler installQtMessageHandler();

    void log(const QString& level, const QString& message);
    void startLogging(const QDir& folder, const QString& appName);
    // "#LOG#" and then up to lineBudget lines, the last lines of each daily file: today's files
    // first, newest folder first, five days back. Reads from the ends of the files, a bounded amount.
    QString collectLogs(int lineBudget);
    QString appName() const;

    // The path of the file that lines go to now, empty before the first start.
    QString currentFilePath() const;

    // Whether standard output is the system journal's stream (the program asks the platform, at start).
    void setJournalOutput(bool journal);

    // Seams for tests and tools: the time source (UTC) and an observer of every written line.
    void setClock(Clock clock);
    void setLineObserver(LineObserver observer);
    // For tests: the size cap of a daily file in bytes; 0 restores the default.
    void setFileSizeCap(qint64 bytes);

private:
    Logger();
    QString logFilePath(const QDir& folder, const QDate& date, bool create) const;
    QDateTime nowUtc() const;
    void openFile(const QDate& date);
    void rollOver(const QDate& today);
    void removeOldFiles(const QDate& today);
    void registerFolder(const QDir& folder);
    QString formatLine(const QDateTime& now, const QString& level, const QString& message) const;
    // `bytes` is the line in UTF-8 with its line feed.
    void writeOut(const QString& level, const QString& line, const QByteArray& bytes);
    void appendToFile(const QByteArray& bytes);

    // A standard mutex, not Qt's, so that the thread sanitizer sees it. Recursive: writing a line may
    // log one (a file that cannot be removed).
    mutable std::recursive_mutex m_lock;
    // The text of the last second that a line was stamped with: lines come in bursts, within a second.
    mutable qint64 m_stampSecond = -1;
    mutable QString m_stampText;
    std::unique_ptr<QFile> m_file;
    QDate m_fileDate;
    QDir m_currentFolder;
    QString m_appName;
    QList<QDir> m_folders;
    Clock m_clock;
    LineObserver m_observer;
    bool m_journal = false;
    qint64 m_fileSizeCap;
    qint64 m_fileBytes = 0;
    bool m_fileFull = false;
};

void logDebug(QString message);
void logInfo(QString message);
void logError(QString message);
