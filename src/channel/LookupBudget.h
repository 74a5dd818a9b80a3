#pragma once

#include <QtGlobal>

// How many costly user lookups (user database, logind) may begin: at most `perSecond` in any one
// second, counted in windows of 1000 ms that open with the first lookup after the last window
// closed. Time comes in from the caller, in milliseconds of a steady clock.
class LookupBudget
{
public:
    static constexpr qint64 kWindowMs = 1000;

    explicit LookupBudget(int perSecond);

    // Takes one lookup from the budget of `nowMs`; false when that second's budget is spent.
    bool take(qint64 nowMs);

private:
    int m_perSecond;
    bool m_windowOpen = false;
    qint64 m_windowStart = 0;
    int m_taken = 0;
};
