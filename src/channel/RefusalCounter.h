#pragma once

#include <QMap>
#include <QVector>
#include <QtGlobal>

// Refused connections, counted per owner so that a flood of them writes a few lines a minute and
// not one per connection. An owner's first refusal is logged in full (connections closed without a
// look at their user never are: they only count); the refusals after it are counted, and once a window has
// passed, an owner with refusals not logged gets one line with the number refused in that window. An owner
// whose window passed without any refusal is forgotten, so its next refusal is logged in full again. At most
// kMaxOwners owners are told apart; the refusals of any further owner are counted together under
// kOtherOwners.
//
// Owners are user ids, or one of the two keys below. Time comes in from the caller, in
// milliseconds of a steady clock.
class RefusalCounter
{
public:
    // Connections whose user the system could not name.
    static constexpr qint64 kUnknownOwner = -1;
    // Connections of owners beyond the ones told apart.
    static constexpr qint64 kOtherOwners = -2;
    static constexpr int kMaxOwners = 32;

    struct Summary
    {
        qint64 owner;
        int count;

        bool operator==(const Summary& other) const { return owner == other.owner && count == other.count; }
    };

    explicit RefusalCounter(qint64 windowMs);

    // Notes one refused connection of `owner`; true when it is to be logged in full, false when it
    // is only counted. A connection that `mayLog` not is only counted. `counted` gets the owner it
    // was counted under (kOtherOwners when the owners told apart are that many already).
    bool note(qint64 owner, qint64 nowMs, bool mayLog = true, qint64* counted = nullptr);
    // The owners whose window has passed by `nowMs` with refusals that were not logged, and how
    // many they had in that window; their next window begins at `nowMs`.
    QVector<Summary> takeDue(qint64 nowMs);
    // Whether any owner is still remembered (and a later takeDue() may have something to say).
    bool isEmpty() const { return m_windows.isEmpty(); }

private:
    struct Window
    {
        qint64 start;
        int refused;
        int unlogged;
        bool logged;
    };

    qint64 m_windowMs;
    QMap<qint64, Window> m_windows;
};
