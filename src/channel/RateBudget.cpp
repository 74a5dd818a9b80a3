#include "channel/RateBudget.h"

RateBudget::RateBudget(int perWindow, qint64 windowMs) : m_perWindow(perWindow), m_windowMs(windowMs) {}

bool RateBudget::take(qint64 nowMs)
{
    // A clock that went back opens a new window rather than stretching the old one.
    if (!m_windowOpen || nowMs - m_windowStart >= m_windowMs || nowMs < m_windowStart) {
        m_windowOpen = true;
        m_windowStart = nowMs;
        m_taken = 0;
    }
    if (m_taken >= m_perWindow)
        return false;
    ++m_taken;
    return true;
}

qint64 RateBudget::untilNextWindow(qint64 nowMs) const
{
    if (!m_windowOpen || nowMs < m_windowStart)
        return 0;
    return qMax<qint64>(0, m_windowStart + m_windowMs - nowMs);
}
