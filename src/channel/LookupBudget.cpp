#include "channel/LookupBudget.h"

LookupBudget::LookupBudget(int perSecond) : m_perSecond(perSecond) {}

bool LookupBudget::take(qint64 nowMs)
{
    // A clock that went back opens a new window rather than stretching the old one.
    if (!m_windowOpen || nowMs - m_windowStart >= kWindowMs || nowMs < m_windowStart) {
        m_windowOpen = true;
        m_windowStart = nowMs;
        m_taken = 0;
    }
    if (m_taken >= m_perSecond)
        return false;
    ++m_taken;
    return true;
}
