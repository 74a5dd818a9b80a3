#pragma once

#include <QtGlobal>

// When a tunnel attempt that failed is started again. A tunnel that had been up (its hold released)
// for at least the initial delay is restarted at once, and the series starts over. Every other
// failure waits the next delay of the series: the initial delay, then twice the previous one, up to
// the maximum. A child that keeps failing, before or soon after its hold release, is therefore
// restarted at most once per initial delay. Times are milliseconds of any monotonic clock.
class RestartBackoff
{
public:
    RestartBackoff(int initialDelayMs, int maximumDelayMs);

    // The current attempt's hold was released at nowMs.
    void noteReleased(qint64 nowMs);
    // The delay before restarting an attempt that failed at nowMs; advances the series.
    int nextDelayMs(qint64 nowMs);
    // A teardown that was asked for: the series starts again, and no tunnel counts as up.
    void reset();

private:
    int m_initialDelayMs;
    int m_maximumDelayMs;
    int m_nextDelayMs;
    // When the hold of the current attempt was released; -1 while it is not.
    qint64 m_releasedAtMs = -1;
};
