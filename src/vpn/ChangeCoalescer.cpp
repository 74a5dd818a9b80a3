/*
 * Keeps only the times of a burst's first and last change and works out the due time from them on
 * each call.
 */
#include "vpn/ChangeCoalescer.h"

#include <algorithm>

ChangeCoalescer::ChangeCoalescer(int settleMs, int longestWaitMs)
    : m_settleMs(std::max(0, settleMs)), m_longestWaitMs(std::max(m_settleMs, longestWaitMs))
{}

void ChangeCoalescer::noteChange(qint64 nowMs)
{
    if (m_firstMs < 0)
        m_firstMs = nowMs;
    m_lastMs = nowMs;
}

qint64 ChangeCoalescer::dueAtMs() const
{
    if (m_firstMs < 0)
        return -1;
    // With settle 500 and longest wait 3000, changes at 0 and 2800 are due at 3000, not 3300.
    return std::min(m_lastMs + m_settleMs, m_firstMs + m_longestWaitMs);
}

bool ChangeCoalescer::takeDue(qint64 nowMs)
{
    const qint64 due = dueAtMs();
    if (due < 0 || nowMs < due)
        return false;
    clear();
    return true;
}

void ChangeCoalescer::clear()
{
    m_firstMs = -1;
    m_lastMs = -1;
}
