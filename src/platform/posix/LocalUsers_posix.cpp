/*
 * Answers who may be using this machine: group membership comes from the system's user database,
 * the users of active local sessions from systemd-logind over D-Bus. The database lookups block
 * until answered; the logind question returns at once and delivers its list later through the
 * event loop. A failed logind question gives an empty list, the same as nobody being there, and
 * only the debug log tells the two apart.
 */
#include "platform/LocalUsers.h"

#include "log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariant>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

const char* const kClientGroupName = "dravik";

namespace {
const char* const kLogindUnavailable = "LocalUsers::askActiveLocalSessionUsers: cannot ask systemd-logind: ";
const char* const kNoSystemBus = "no system bus";
const char* const kNoAnswer = "no answer";
constexpr int kBusTimeoutMs = 2000;

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// Buffer size for the reentrant user and group database calls.
long databaseBufferSize()
{
    // sysconf() gives -1 when there is no fixed limit. The result is only a starting size, as the
    // callers double it on ERANGE.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? size : 16384;
}

// Why logind could not be asked the last time, so that a lasting failure is logged once and not at
// every question.
QString& lastFailure()
{
    static QString failure;
    return failure;
}

// One question to logind: its sessions, then the properties of each session at a seat, all calls
// under way at once. Deletes itself once it has answered.
class SessionUsersQuery : public QObject
{
public:
    // Has no parent and is freed only by finish(), so every path has to end in exactly one
    // finish().
    explicit SessionUsersQuery(std::function<void(const QList<uint>&)> done) : m_done(std::move(done)) {}

    void start()
    {
        m_bus = QDBusConnection::systemBus();
        if (!m_bus.isConnected()) {
            // The answer comes from the event loop also when there is nobody to ask.
            QMetaObject::invokeMethod(
                this, [this] { finish(QLatin1String(kNoSystemBus)); }, Qt::QueuedConnection);
            return;
        }
        const QDBusMessage call = QDBusMessage::createMethodCall(
            kLogind, QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListSessions"));
        // The time limit makes a silent logind end in an error reply, so that the query cannot
        // stay around forever.
        watch(m_bus.asyncCall(call, kBusTimeoutMs), [this](const QDBusMessage& reply) { onSessions(reply); });
    }

private:
    void watch(const QDBusPendingCall& pending, std::function<void(const QDBusMessage&)> then)
    {
        auto* watcher = new QDBusPendingCallWatcher(pending, this);
        // The watcher is a child of the query, so no reply handler can run after the query is
        // gone. deleteLater() is needed because this runs inside the watcher's own signal.
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, then = std::move(then)] {
            watcher->deleteLater();
            then(watcher->reply());
        });
    }

    static QString failureOf(const QDBusMessage& reply)
    {
        // A reply without arguments counts as a failure too, because both handlers read the first
        // argument unconditionally.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            return QString();
        return reply.errorMessage().isEmpty() ? QLatin1String(kNoAnswer) : reply.errorMessage();
    }

    void onSessions(const QDBusMessage& reply)
    {
        const QString failure = failureOf(reply);
        if (!failure.isEmpty()) {
            finish(failure);
            return;
        }
        // a(susso): session id, user id, user name, seat, session object.
        const QDBusArgument sessions = reply.arguments().first().value<QDBusArgument>();
        sessions.beginArray();
        while (!sessions.atEnd()) {
            QString id, name, seat;
            uint uid = 0;
            QDBusObjectPath path;
            sessions.beginStructure();
            sessions >> id >> uid >> name >> seat >> path;
            sessions.endStructure();
            // A session without a seat (ssh, cron) counts as active to logind; only a seat's
            // foreground session is someone sitting at this machine.
            if (seat.isEmpty())
                continue;
            QDBusMessage call = QDBusMessage::createMethodCall(
                kLogind, path.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("GetAll"));
            call << kSessionInterface;
            // Replies arrive only through the event loop, so the count cannot fall back to 0 while
            // this loop is still sending calls.
            ++m_outstanding;
            watch(m_bus.asyncCall(call, kBusTimeoutMs),
                  [this, uid](const QDBusMessage& properties) { onSession(uid, properties); });
        }
        sessions.endArray();
        // With no session at a seat, no reply will come to end the query, so it ends here with an
        // empty list.
        if (m_outstanding == 0)
            finish(QString());
    }

    void onSession(uint uid, const QDBusMessage& reply)
    {
        // A session that went away meanwhile simply does not count.
        if (failureOf(reply).isEmpty()) {
            const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
            const QVariant active = properties.value(QStringLiteral("Active"));
            const QVariant remote = properties.value(QStringLiteral("Remote"));
            // Remote has to be present and false: a missing property does not pass for a local
            // session. A user with two active sessions is listed once.
            if (active.toBool() && remote.isValid() && !remote.toBool() && !m_users.contains(uid))
                m_users.append(uid);
        }
        // Runs for failed replies as well, or the count would never reach 0. With three sessions,
        // the third reply finishes the query, in whatever order they come.
        if (--m_outstanding == 0)
            finish(QString());
    }

    void finish(const QString& failure)
    {
        if (failure != lastFailure() && !failure.isEmpty())
            logDebug(QLatin1String(kLogindUnavailable) + failure);
        // Success stores an empty text, so the same failure is logged again if it returns after a
        // working answer.
        lastFailure() = failure;
        m_done(failure.isEmpty() ? m_users : QList<uint>());
        // Deferred, because finish() is called from handlers that still run inside this object.
        deleteLater();
    }

    std::function<void(const QList<uint>&)> m_done;
    QDBusConnection m_bus{QString()};
    // Each user ID at most once, in the order in which the replies came.
    QList<uint> m_users;
    // Property calls sent and not yet answered.
    int m_outstanding = 0;
};
} // namespace

uint processUserId()
{
    // The effective user ID, which differs from the real one in a set-user-ID program.
    return ::geteuid();
}

bool findGroup(const QString& name, uint& gid)
{
    std::vector<char> buffer(static_cast<size_t>(databaseBufferSize()));
    group entry;
    group* found = nullptr;
    const QByteArray local = name.toLocal8Bit();
    // ERANGE means the entry did not fit. Any other error leaves found null, so a failed lookup
    // reads as "no such group".
    while (::getgrnam_r(local.constData(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    // The entry's strings lie in buffer and die with it; only the number is handed out.
    gid = found->gr_gid;
    return true;
}

bool userInGroup(uint uid, uint gid)
{
    std::vector<char> buffer(static_cast<size_t>(databaseBufferSize()));
    passwd entry;
    passwd* found = nullptr;
    while (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    // The primary group stands in the user's own entry and need not list the user as a member.
    if (found->pw_gid == gid_t(gid))
        return true;

    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // glibc puts the needed number in count: with room for 64 and 100 groups, the next try has
        // room for 100. Doubling covers a system that leaves count unchanged, where the loop would
        // otherwise never end.
        groups.resize(size_t(count) > groups.size() ? size_t(count) : groups.size() * 2);
        count = int(groups.size());
    }
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == gid_t(gid))
            return true;
    }
    return false;
}

GroupMembership groupMembership(const QString& group, uint uid)
{
    uint gid = 0;
    if (!findGroup(group, gid))
        return GroupMembership::NoSuchGroup;
    // An unknown user is reported as NotMember.
    return userInGroup(uid, gid) ? GroupMembership::Member : GroupMembership::NotMember;
}

void askActiveLocalSessionUsers(std::function<void(const QList<uint>&)> done)
{
    (new SessionUsersQuery(std::move(done)))->start();
}

} // namespace platform
