#pragma once

#include "channel/AccessCache.h"
#include "channel/BlockingWorker.h"
#include "channel/RateBudget.h"
#include "platform/LocalUsers.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// Who may drive the service from the local client channel, how the users allowed are found, and
// how much looking up a flood of connections may cost. Tests give another group name, their own
// lookups and clock, so that the machine's accounts and sessions do not matter and no test waits.
struct ClientAccessSettings
{
    ClientAccessSettings();

    // Members of this group may connect; where the system has no such group, the users of the
    // active local sessions may.
    QString groupName;
    // Asks the user database whether the group exists and the user is in it. Runs on a worker
    // thread: it may block.
    std::function<platform::GroupMembership(const QString& group, uint uid)> groupMembership;
    // Asks for the users at the machine; `done` gets them later on the event loop's thread, empty
    // when nobody can tell.
    std::function<void(std::function<void(const QList<uint>&)> done)> askSessionUsers;
    // Milliseconds of a steady clock.
    std::function<qint64()> clock;
    // Users looked up in any one second; beyond these a user not known yet is not looked up.
    int lookupsPerSecond = 20;
    // How long an answer (a user's, or the list of users at the machine) counts.
    qint64 answerLifetimeMs = 5000;
    // How long refused connections are counted before their number is logged.
    qint64 refusalWindowMs = 60000;
};

// Decides, by the user id that owns the other end of a connection, whether that user may drive the
// service: root and the service's own user always; members of the group; and, only where the group
// does not exist, the user sitting at the machine. Nobody else.
//
// Root and the service's user are answered at once. Anyone else needs the user database or logind,
// which may be slow: such a user is looked up off the event loop and the answer comes later through
// sig_decided(). Answers are kept for a few seconds, one lookup per user is under way at a time, and
// no more than a fixed number of lookups begin each second.
class ClientAccess : public QObject
{
    Q_OBJECT
public:
    enum class Verdict
    {
        Allowed,
        Refused,
        // Being looked up: sig_decided() follows.
        Pending,
        // Not known, and not looked up now: too many lookups this second or under way.
        Busy,
    };
    // Users being looked up at once.
    static constexpr int kMaxLookups = 16;
    // Answers kept at once.
    static constexpr int kCacheCapacity = 1024;

    explicit ClientAccess(ClientAccessSettings settings = ClientAccessSettings(), QObject* parent = nullptr);

    Verdict check(uint uid);
    const ClientAccessSettings& settings() const { return m_settings; }

signals:
    // The answer for a user that check() found Pending.
    void sig_decided(uint uid, bool allowed);

private:
    void lookUp(uint uid);
    void onMembership(uint uid, platform::GroupMembership membership);
    void onSessionUsers(const QList<uint>& users);
    void decide(uint uid, bool allowed);

    ClientAccessSettings m_settings;
    AccessCache m_cache;
    RateBudget m_budget;
    QSet<uint> m_lookingUp;
    // The users at the machine, as logind last said, and the users waiting for logind's answer.
    QList<uint> m_sessionUsers;
    qint64 m_sessionUsersAt = 0;
    bool m_sessionUsersKnown = false;
    bool m_sessionUsersAsked = false;
    QList<uint> m_waitingForSessions;
    // Last: destroyed first, so that no answer arrives for a half-destroyed object.
    BlockingWorker m_worker;
};
