/*
 * Gives a report one verdict by checking repeats first, then the window's count, then queue room;
 * only a Send is recorded, so dropped reports don't prolong the wait.
 */
#include "diagnostics/ReportGate.h"

#include <utility>

ReportGate::ReportGate(const ReportLimits& limits) : m_limits(limits) {}

ReportGate::Verdict ReportGate::admit(const QString& message, qint64 nowMs, bool queueHasRoom)
{
    // With a window of 60000 ms, a message sent at 1000 is forgotten at 61000, since 1000 <= 61000
    // - 60000, and no longer counts as repeated.
    forgetBefore(nowMs - m_limits.windowMs);
    if (m_lastSent.contains(message)) {
        ++m_dropped.repeated;
        return Verdict::Repeated;
    }
    if (int(m_sentAt.size()) >= m_limits.reportsPerWindow) {
        ++m_dropped.overLimit;
        return Verdict::OverLimit;
    }
    if (!queueHasRoom) {
        ++m_dropped.queueFull;
        return Verdict::QueueFull;
    }
    m_lastSent.insert(message, nowMs);
    m_sentAt.push_back(nowMs);
    return Verdict::Send;
}

ReportGate::Dropped ReportGate::takeDropped()
{
    return std::exchange(m_dropped, Dropped());
}

void ReportGate::forgetBefore(qint64 oldestKept)
{
    // Both hold only sends of the last window, so neither grows beyond the per-window limit.
    while (!m_sentAt.empty() && m_sentAt.front() <= oldestKept)
        m_sentAt.pop_front();
    for (auto it = m_lastSent.begin(); it != m_lastSent.end();) {
        if (it.value() <= oldestKept)
            it = m_lastSent.erase(it);
        else
            ++it;
    }
}
