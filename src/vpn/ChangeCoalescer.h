#pragma once

#include <QtGlobal>

// Turns a burst of changes into one action: the action is due once no change has come for the settle
// time, and at the latest the longest wait after the first change of the burst, so that a burst that
// never ends still acts. Times are milliseconds of any monotonic clock.
class ChangeCoalescer
{
public:
    ChangeCoalescer(int settleMs, int longestWaitMs);

    void noteChange(qint64 nowMs);
    // When the action is due; -1 while no change is pending.
    qint64 dueAtMs() const;
    // Whether the action is due at nowMs; if so, the burst is over and nothing is pending any more.
    bool takeDue(qint64 nowMs);
    void clear();

private:
    int m_settleMs;
    int m_longestWaitMs;
    qint64 m_firstMs = -1;
    qint64 m_lastMs = -1;
};
