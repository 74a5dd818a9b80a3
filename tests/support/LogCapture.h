#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <mutex>

// The log lines of a test, in the order they were written: those of the Logger in this process
// (the default), or those that a child process writes to its standard output (with merged channels
// also its errors). Each line is kept in full ("[time] LEVEL: message") and as an entry, the line
// without the time stamp in front ("LEVEL: message"); an index counts entries from 0.
//
// Two kinds of question:
// - about whole entries: contains() and count() compare each entry as a whole;
// - about text within entries: find(), waitFor() and countContaining() match every entry that
//   contains the text. A test marks a point with size() and asks for what came from there on:
//
//       const int from = log.size();
//       ...
//       const int at = log.waitFor("INFO: Server socket disconnected", from);
//       QVERIFY(at >= 0);
//
// waitFor() runs the event loop until a matching entry is there, the time is up, or the watched
// process has ended; it gives the entry's index, -1 when there is none.
//
// Only one capture of the Logger may live at a time (the Logger has one line observer).
class LogCapture
{
public:
    static constexpr int kWaitMs = 10000;

    // The Logger's lines from now on.
    LogCapture();
    // The lines that `process` writes to its standard output channel from now on.
    explicit LogCapture(QProcess& process);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int size() const;
    // The entry at `index` ("LEVEL: message").
    QString entry(int index) const;
    QStringList entries() const;
    // The full lines, time stamps included.
    QStringList lines() const;
    // Milliseconds from the start of the capture to the arrival of the entry at `index`.
    qint64 timeOf(int index) const;

    // Whole entries.
    bool contains(const QString& entry) const;
    int count(const QString& entry) const;

    // Text within entries, from index `from` on.
    int find(const QString& text, int from = 0) const;
    int waitFor(const QString& text, int from = 0, int timeoutMs = kWaitMs);
    int countContaining(const QString& text) const;

    // Every entry with its arrival time, one a line, for failure messages.
    QString dump() const;
    // Forgets what was captured; indexes start at 0 again.
    void clear();

private:
    struct Line
    {
        qint64 atMs;
        QString full;
        QString entry;
    };

    void append(const QString& line);
    void takeOutput();
    bool sourceEnded() const;

    mutable std::mutex m_mutex; // not QMutex: the thread sanitizer sees this one
    bool m_fromLogger = false;
    QElapsedTimer m_clock;
    QList<Line> m_lines;
    QPointer<QProcess> m_process;
    QByteArray m_partial;
    QMetaObject::Connection m_connection;
};
