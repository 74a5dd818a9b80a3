/*
 * Decides per user id whether a connection may proceed, without blocking the event loop. check()
 * answers from fixed rules or the cache, or marks the user in m_lookingUp and starts a membership
 * lookup on the worker. The result comes back to onMembership(), which decides directly or, where
 * the group does not exist, turns to the list of session users. Both routes end in decide(), which
 * offers the answer to the cache, clears the mark and emits the signal.
 */
#include "channel/ClientAccess.h"

#include <QDeadlineTimer>
#include <QPointer>

#include <utility>

ClientAccessSettings::ClientAccessSettings()
    : groupName(QLatin1String(platform::kClientGroupName)), groupMembership(&platform::groupMembership),
      askSessionUsers(&platform::askActiveLocalSessionUsers),
      clock([] { return QDeadlineTimer::current().deadline(); })
{}

ClientAccess::ClientAccess(ClientAccessSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_cache(m_settings.answerLifetimeMs, kCacheCapacity),
      m_budget(m_settings.lookupsPerSecond, 1000)
{}

ClientAccess::Verdict ClientAccess::check(uint uid)
{
    if (uid == 0 || uid == platform::processUserId())
        return Verdict::Allowed;
    const qint64 now = m_settings.clock();
    bool allowed = false;
    if (m_cache.find(uid, now, allowed))
        return allowed ? Verdict::Allowed : Verdict::Refused;
    if (m_lookingUp.contains(uid))
        return Verdict::Pending;
    // The order matters: with 16 lookups under way, the budget is not charged for a user who is
    // turned away.
    if (m_lookingUp.size() >= kMaxLookups || !m_budget.take(now))
        return Verdict::Busy;
    m_lookingUp.insert(uid);
    lookUp(uid);
    return Verdict::Pending;
}

void ClientAccess::lookUp(uint uid)
{
    // Copied here so that the worker thread does not read m_settings.
    const QString group = m_settings.groupName;
    const auto membership = m_settings.groupMembership;
    m_worker.run([this, uid, group, membership]() -> std::function<void()> {
        const platform::GroupMembership answer = membership(group, uid);
        return [this, uid, answer] { onMembership(uid, answer); };
    });
}

void ClientAccess::onMembership(uint uid, platform::GroupMembership membership)
{
    if (membership != platform::GroupMembership::NoSuchGroup) {
        decide(uid, membership == platform::GroupMembership::Member);
        return;
    }
    // Without the group, the user at the machine may: one question to logind serves every user
    // that waits for it, and its answer is kept like the others.
    const qint64 now = m_settings.clock();
    if (m_sessionUsersKnown && now >= m_sessionUsersAt &&
        now - m_sessionUsersAt < m_settings.answerLifetimeMs) {
        decide(uid, m_sessionUsers.contains(uid));
        return;
    }
    if (!m_settings.askSessionUsers) {
        decide(uid, false);
        return;
    }
    // The user stays in m_lookingUp while waiting, so it still counts towards kMaxLookups.
    m_waitingForSessions.append(uid);
    if (m_sessionUsersAsked)
        return;
    // Set before asking, since an answer given at once resets it.
    m_sessionUsersAsked = true;
    const QPointer<ClientAccess> self(this);
    m_settings.askSessionUsers([self](const QList<uint>& users) {
        if (self)
            self->onSessionUsers(users);
    });
}

void ClientAccess::onSessionUsers(const QList<uint>& users)
{
    m_sessionUsersAsked = false;
    m_sessionUsers = users;
    m_sessionUsersAt = m_settings.clock();
    m_sessionUsersKnown = true;
    // decide() emits a signal, so the waiting list is emptied first and the loop runs over its own
    // copy.
    for (uint uid : std::exchange(m_waitingForSessions, {}))
        decide(uid, users.contains(uid));
}

void ClientAccess::decide(uint uid, bool allowed)
{
    // Both updates precede the signal, so a receiver that calls check() again finds the cached
    // answer, or can start a new lookup if the cache was full.
    m_cache.store(uid, allowed, m_settings.clock());
    m_lookingUp.remove(uid);
    emit sig_decided(uid, allowed);
}
