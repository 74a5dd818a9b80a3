/*
 * Turns refusals into error log lines, leaving it to the counter which are written at once and
 * which are summed up. Both public entries go through note(), which logs a first refusal and sees
 * that the timer runs. Each tick writes the summaries that are due and stops the timer once the
 * counter is empty.
 */
#include "channel/RefusalLog.h"

#include "log/Logger.h"

#include <QTimer>

#include <utility>

namespace {
const char* const kRefusedOfUser =
    "ServerSocket::on_newConnection - %1 connections of uid %2 refused in the last %3 s";
const char* const kRefusedOfUnknown =
    "ServerSocket::on_newConnection - %1 connections of an unknown user refused in the last %2 s";
const char* const kRefusedOfOthers =
    "ServerSocket::on_newConnection - %1 connections of other users refused in the last %2 s";
// How often the windows are looked at; a summary comes at most this late.
constexpr int kTickMs = 1000;
} // namespace

RefusalLog::RefusalLog(std::function<qint64()> clock, qint64 windowMs, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_windowMs(windowMs), m_counter(windowMs),
      m_timer(new QTimer(this))
{
    m_timer->setInterval(int(qMin<qint64>(kTickMs, windowMs)));
    connect(m_timer, &QTimer::timeout, this, &RefusalLog::on_timerTick);
}

void RefusalLog::refused(qint64 owner, const QString& line)
{
    note(owner, &line);
}

void RefusalLog::closedUnexamined(qint64 owner)
{
    note(owner, nullptr);
}

void RefusalLog::note(qint64 owner, const QString* line)
{
    // The counter returns true only when mayLog is set, so a null line is never dereferenced.
    if (m_counter.note(owner, m_clock(), line != nullptr))
        logError(*line);
    // Restarting a running timer would put off its tick, and under steady refusals no summary
    // would come.
    if (!m_timer->isActive())
        m_timer->start();
}

void RefusalLog::on_timerTick()
{
    const QString seconds = QString::number(m_windowMs / 1000);
    for (const RefusalCounter::Summary& summary : m_counter.takeDue(m_clock())) {
        if (summary.owner == RefusalCounter::kUnknownOwner)
            logError(QString::fromLatin1(kRefusedOfUnknown).arg(summary.count).arg(seconds));
        else if (summary.owner == RefusalCounter::kOtherOwners)
            logError(QString::fromLatin1(kRefusedOfOthers).arg(summary.count).arg(seconds));
        else
            logError(QString::fromLatin1(kRefusedOfUser).arg(summary.count).arg(summary.owner).arg(seconds));
    }
    // takeDue() has just erased the windows that passed without a refusal; the next note() starts
    // the timer again.
    if (m_counter.isEmpty())
        m_timer->stop();
}
