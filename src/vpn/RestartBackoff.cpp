/*
 * Computes restart delays from two inputs, the time of the hold release and the time of the
 * failure.
 */
#include "vpn/RestartBackoff.h"

#include <algorithm>

RestartBackoff::RestartBackoff(int initialDelayMs, int maximumDelayMs)
    : m_initialDelayMs(std::max(0, initialDelayMs)),
      m_maximumDelayMs(std::max(m_initialDelayMs, maximumDelayMs)), m_nextDelayMs(m_initialDelayMs)
{}

void RestartBackoff::noteReleased(qint64 nowMs)
{
    m_releasedAtMs = nowMs;
}

int RestartBackoff::nextDelayMs(qint64 nowMs)
{
    const bool wasUp = m_releasedAtMs >= 0 && nowMs - m_releasedAtMs >= m_initialDelayMs;
    // Each failure uses up the release mark, so the next attempt needs its own noteReleased() to
    // count as up.
    m_releasedAtMs = -1;
    if (wasUp) {
        m_nextDelayMs = m_initialDelayMs;
        return 0;
    }
    // With 1000 and 5000 the series runs 1000, 2000, 4000, 5000, 5000.
    const int delay = m_nextDelayMs;
    // Doubling in 64 bits cannot overflow before the cap applies.
    m_nextDelayMs = static_cast<int>(std::min<long long>(2LL * std::max(delay, 1), m_maximumDelayMs));
    return delay;
}

void RestartBackoff::reset()
{
    m_nextDelayMs = m_initialDelayMs;
    m_releasedAtMs = -1;
}
