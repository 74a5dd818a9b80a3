#pragma once

// Delays between restarts of a failing child: the first restart waits the initial delay, every
// further one twice the previous, up to the maximum. A success starts the series again.
class RestartBackoff
{
public:
    RestartBackoff(int initialDelayMs, int maximumDelayMs);

    // The delay for the next restart; advances the series.
    int nextDelayMs();
    void reset();

private:
    int m_initialDelayMs;
    int m_maximumDelayMs;
    int m_nextDelayMs;
};
