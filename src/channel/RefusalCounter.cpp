/*
 * Keeps one window per owner in a map and decides which refusals get a full line. note() opens and
 * fills the windows. takeDue() reports, renews or erases those that have passed, so without calls
 * to it no owner is forgotten.
 */
#include "channel/RefusalCounter.h"

#include <algorithm>

RefusalCounter::RefusalCounter(qint64 windowMs) : m_windowMs(windowMs) {}

bool RefusalCounter::note(qint64 owner, qint64 nowMs, bool mayLog, qint64* counted)
{
    auto window = m_windows.find(owner);
    if (window == m_windows.end()) {
        // Negative keys are left out, so the two special owners take none of the 32 places.
        const int told =
            int(std::count_if(m_windows.keyBegin(), m_windows.keyEnd(), [](qint64 key) { return key >= 0; }));
        if (owner >= 0 && told >= kMaxOwners) {
            owner = kOtherOwners;
            window = m_windows.find(owner);
        }
    }
    if (counted)
        *counted = owner;
    if (window == m_windows.end())
        window = m_windows.insert(owner, Window{nowMs, 0, 0, false});
    ++window->refused;
    if (mayLog && !window->logged) {
        window->logged = true;
        return true;
    }
    ++window->unlogged;
    return false;
}

QVector<RefusalCounter::Summary> RefusalCounter::takeDue(qint64 nowMs)
{
    QVector<Summary> due;
    for (auto window = m_windows.begin(); window != m_windows.end();) {
        if (nowMs - window->start < m_windowMs && nowMs >= window->start) {
            ++window;
            continue;
        }
        if (window->refused == 0) {
            window = m_windows.erase(window);
            continue;
        }
        // A lone refusal that was logged leaves unlogged at 0 and gets no summary; five refusals,
        // the first logged, are reported as 5.
        if (window->unlogged > 0)
            due.append(Summary{window.key(), window->refused});
        *window = Window{nowMs, 0, 0, window->logged};
        ++window;
    }
    return due;
}
