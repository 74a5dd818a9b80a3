#pragma once

#include <QtGlobal>

// How much of a costly thing may happen in a stretch of time: at most `perWindow` in any one window
// of `windowMs`, counted in windows that open with the first use after the last window closed.
// Time comes in from the caller, in milliseconds of a steady clock.
class RateBudget
{
public:
    RateBudget(int perWindow, qint64 windowMs);

    // Takes one from the budget of `nowMs`; false when that window's budget is spent.
    bool take(qint64 nowMs);
    // Milliseconds from `nowMs` until the current window closes (0 when none is open).
    qint64 untilNextWindow(qint64 nowMs) const;

private:
    int m_perWindow;
    qint64 m_windowMs;
    bool m_windowOpen = false;
    qint64 m_windowStart = 0;
    int m_taken = 0;
};
