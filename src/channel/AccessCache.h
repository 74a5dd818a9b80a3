#pragma once

#include <QHash>
#include <QtGlobal>

// Whether a user may drive the service, as the last lookup found, kept for a few seconds so that a
// burst of connections of one user costs one lookup. Time comes in from the caller, in milliseconds
// of a steady clock.
class AccessCache
{
public:
    AccessCache(qint64 lifetimeMs, int capacity);

    // The answer for `uid` stored less than the lifetime before `nowMs`; false when there is none.
    bool find(uint uid, qint64 nowMs, bool& allowed) const;
    // Keeps the answer from `nowMs` on. When the cache is full of answers still valid, the new
    // one is not kept (the user is looked up again next time).
    void store(uint uid, bool allowed, qint64 nowMs);
    int size() const { return m_entries.size(); }

private:
    struct Entry
    {
        bool allowed;
        qint64 storedAt;
    };
    bool valid(const Entry& entry, qint64 nowMs) const;

    qint64 m_lifetimeMs;
    int m_capacity;
    QHash<uint, Entry> m_entries;
};
