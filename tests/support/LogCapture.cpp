#include "LogCapture.h"

#include "diagnostics/Logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace {
QString stripTime(const QString& line)
{
    const int close = line.indexOf(QLatin1String("] "));
    return close < 0 ? line : line.mid(close + 2);
}
} // namespace

LogCapture::LogCapture()
{
    Logger::instance()->setLineObserver([this](const QString& line) { m_lines.append(line); });
}

LogCapture::~LogCapture()
{
    Logger::instance()->setLineObserver(nullptr);
}

QStringList LogCapture::entries() const
{
    QStringList out;
    for (const QString& line : m_lines)
        out.append(stripTime(line));
    return out;
}

bool LogCapture::contains(const QString& levelAndMessage) const
{
    return count(levelAndMessage) > 0;
}

int LogCapture::count(const QString& levelAndMessage) const
{
    int n = 0;
    for (const QString& line : m_lines)
        n += stripTime(line) == levelAndMessage ? 1 : 0;
    return n;
}

bool LogCapture::waitFor(const QString& prefix, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    int checked = 0;
    while (true) {
        for (; checked < m_lines.size(); ++checked) {
            if (stripTime(m_lines.at(checked)).startsWith(prefix))
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}
