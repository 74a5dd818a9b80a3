/*
 * Gathers log lines from the Logger's observer or from a child process's output; both paths end in
 * append(), which stamps the arrival time. The mutex guards the list of lines, and the queries
 * lock it for themselves. It is not recursive, so takeOutput() and waitFor() call the locking
 * methods without holding it.
 */
#include "LogCapture.h"

#include "log/Logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

namespace {
// The line without its time stamp "[...] " in front.
QString entryOf(const QString& line)
{
    if (!line.startsWith(QLatin1Char('[')))
        return line;
    // "[12:00] INFO: up" has its "] " at 6, so the entry starts at 8: "INFO: up".
    const int close = line.indexOf(QLatin1String("] "));
    return close < 0 ? line : line.mid(close + 2);
}
} // namespace

LogCapture::LogCapture() : m_fromLogger(true)
{
    m_clock.start();
    Logger::instance()->setLineObserver([this](const QString& line) { append(line); });
}

LogCapture::LogCapture(QProcess& process) : m_process(&process)
{
    m_clock.start();
    m_connection = QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { takeOutput(); });
}

LogCapture::~LogCapture()
{
    if (m_fromLogger)
        Logger::instance()->setLineObserver(nullptr);
    // The lambda captures this object and has no receiver that would end the connection, so it is
    // cut here.
    QObject::disconnect(m_connection);
}

void LogCapture::append(const QString& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.append({m_clock.elapsed(), line, entryOf(line)});
}

void LogCapture::takeOutput()
{
    if (!m_process)
        return;
    m_partial += m_process->readAllStandardOutput();
    int start = 0;
    // "ab\ncd" yields the line "ab" and leaves "cd" for the next read. Decoding whole lines only
    // keeps a UTF-8 character split between two reads intact.
    for (int end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n', start)) {
        append(QString::fromUtf8(m_partial.constData() + start, end - start));
        start = end + 1;
    }
    m_partial.remove(0, start);
    // Nothing follows the last line of a process that has ended.
    if (sourceEnded() && !m_partial.isEmpty()) {
        append(QString::fromUtf8(m_partial));
        m_partial.clear();
    }
}

bool LogCapture::sourceEnded() const
{
    // A process that has not been started counts as ended too, so waitFor() does not wait for it.
    return !m_fromLogger && (!m_process || m_process->state() == QProcess::NotRunning);
}

int LogCapture::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

QString LogCapture::entry(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.at(index).entry;
}

QStringList LogCapture::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList out;
    for (const Line& line : m_lines)
        out.append(line.entry);
    return out;
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList out;
    for (const Line& line : m_lines)
        out.append(line.full);
    return out;
}

qint64 LogCapture::timeOf(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.at(index).atMs;
}

bool LogCapture::contains(const QString& entry) const
{
    return count(entry) > 0;
}

int LogCapture::count(const QString& entry) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(
        std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) { return l.entry == entry; }));
}

int LogCapture::countContaining(const QString& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(
        std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) { return l.entry.contains(text); }));
}

int LogCapture::find(const QString& text, int from) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = std::max(0, from); i < m_lines.size(); ++i) {
        if (m_lines.at(i).entry.contains(text))
            return i;
    }
    return -1;
}

int LogCapture::waitFor(const QString& text, int from, int timeoutMs)
{
    // A timeout of -1 would never expire, so negative values become 0: one look, one round of
    // events and a last look.
    const QDeadlineTimer deadline(std::max(0, timeoutMs));
    bool lastLook = false;
    for (;;) {
        // Output is taken before the end of the source is checked, so a finished process's last
        // lines are still searched.
        takeOutput();
        const int found = find(text, from);
        if (found >= 0 || sourceEnded() || lastLook)
            return found;
        // Once the time is up, one more look after the events that are already there.
        lastLook = deadline.hasExpired();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is pending; the short sleep keeps the loop
        // from spinning.
        if (!lastLook)
            QThread::msleep(1);
    }
}

QString LogCapture::dump() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QString out;
    for (const Line& line : m_lines)
        out += QString::number(line.atMs) + QLatin1Char(' ') + line.entry + QLatin1Char('\n');
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The clock runs on, so later times still count from the start of the capture, and an
    // unfinished line is kept.
    m_lines.clear();
}
