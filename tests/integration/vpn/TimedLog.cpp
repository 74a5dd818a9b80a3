/*
 * Keeps a timed record of what the logger emits while the object exists: the constructor registers
 * an observer and the destructor takes it away. The observer fills one list, which the searches
 * and counts read by prefix. waitFor repeats the search between turns of the event loop, so work
 * in this thread goes on meanwhile.
 */
#include "TimedLog.h"

#include "diagnostics/Logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

TimedLog::TimedLog()
{
    m_clock.start();
    Logger::instance()->setLineObserver([this](const QString& line) {
        // A line "[a] [b] INFO: up" is stored as "[b] INFO: up": only the text up to the first "]
        // " goes.
        const int close = line.indexOf(QLatin1String("] "));
        m_entries.append({m_clock.elapsed(), close < 0 ? line : line.mid(close + 2)});
    });
}

TimedLog::~TimedLog()
{
    Logger::instance()->setLineObserver(nullptr);
}

int TimedLog::find(const QString& prefix, int from) const
{
    for (int i = std::max(0, from); i < m_entries.size(); ++i) {
        if (m_entries.at(i).second.startsWith(prefix))
            return i;
    }
    return -1;
}

int TimedLog::waitFor(const QString& prefix, int from, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Searching before the deadline is checked lets a timeout of 0 still find an entry that is
        // already there.
        const int found = find(prefix, from);
        if (found >= 0 || deadline.hasExpired())
            return found;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

int TimedLog::count(const QString& prefix) const
{
    int n = 0;
    for (const auto& e : m_entries)
        n += e.second.startsWith(prefix) ? 1 : 0;
    return n;
}

QString TimedLog::dump() const
{
    QString out;
    for (const auto& e : m_entries)
        out += QString::number(e.first) + QLatin1Char(' ') + e.second + QLatin1Char('\n');
    return out;
}
