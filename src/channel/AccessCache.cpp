/*
 * Stores one timestamped answer per user and treats expired entries as missing. find() leaves them
 * in place; store() sweeps them out only when a new user meets a full cache.
 */
#include "channel/AccessCache.h"

AccessCache::AccessCache(qint64 lifetimeMs, int capacity) : m_lifetimeMs(lifetimeMs), m_capacity(capacity) {}

bool AccessCache::valid(const Entry& entry, qint64 nowMs) const
{
    // With a lifetime of 5000, an answer stored at 1000 is valid at 5999 and expired at 6000; a
    // time before storedAt also invalidates it.
    return nowMs >= entry.storedAt && nowMs - entry.storedAt < m_lifetimeMs;
}

bool AccessCache::find(uint uid, qint64 nowMs, bool& allowed) const
{
    const auto found = m_entries.constFind(uid);
    if (found == m_entries.constEnd() || !valid(*found, nowMs))
        return false;
    allowed = found->allowed;
    return true;
}

void AccessCache::store(uint uid, bool allowed, qint64 nowMs)
{
    if (m_entries.size() >= m_capacity && !m_entries.contains(uid)) {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (valid(*it, nowMs))
                ++it;
            else
                it = m_entries.erase(it);
        }
        if (m_entries.size() >= m_capacity)
            return;
    }
    m_entries.insert(uid, Entry{allowed, nowMs});
}
