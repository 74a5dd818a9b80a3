#include "vpn/ManagementConnectRetry.h"

#include <algorithm>

ManagementConnectRetry::ManagementConnectRetry(int firstDelayMs, int longestDelayMs)
    : m_firstDelayMs(std::max(1, firstDelayMs)), m_longestDelayMs(std::max(m_firstDelayMs, longestDelayMs)),
      m_nextDelayMs(m_firstDelayMs)
{}

void ManagementConnectRetry::restart()
{
    m_nextDelayMs = m_firstDelayMs;
    m_reportedListening = false;
}

void ManagementConnectRetry::noteListening()
{
    m_reportedListening = true;
}

int ManagementConnectRetry::nextDelayMs()
{
    // Only the first refusal after the report is retried at once: a port that refuses although it
    // was reported listening (another program on it) is not hammered.
    if (m_reportedListening) {
        m_reportedListening = false;
        return 0;
    }
    const int delay = m_nextDelayMs;
    m_nextDelayMs = std::min(2 * delay, m_longestDelayMs);
    return delay;
}
