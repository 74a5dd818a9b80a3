#include "platform/LocalUsers.h"

#include "diagnostics/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {

const char* const kClientGroupName = "dravik";

namespace {
const char* const kLogindUnavailable = "LocalUsers::activeLocalSessionUsers: cannot ask systemd-logind: ";
const char* const kNoSystemBus = "no system bus";
constexpr int kBusTimeoutMs = 2000;

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// Buffer size for the reentrant user and group database calls.
long databaseBufferSize()
{
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? size : 16384;
}

QVariant sessionProperty(QDBusConnection& bus, const QString& path, const QString& name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kLogind, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kSessionInterface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().first().value<QDBusVariant>().variant();
}
} // namespace

uint processUserId()
{
    return ::geteuid();
}

bool findGroup(const QString& name, uint& gid)
{
    std::vector<char> buffer(static_cast<size_t>(databaseBufferSize()));
    group entry;
    group* found = nullptr;
    const QByteArray local = name.toLocal8Bit();
    while (::getgrnam_r(local.constData(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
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
    if (found->pw_gid == gid_t(gid))
        return true;

    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count) > groups.size() ? size_t(count) : groups.size() * 2);
        count = int(groups.size());
    }
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == gid_t(gid))
            return true;
    }
    return false;
}

QList<uint> activeLocalSessionUsers()
{
    QList<uint> users;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        logDebug(QLatin1String(kLogindUnavailable) + QLatin1String(kNoSystemBus));
        return users;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        kLogind, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("ListSessions"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        logDebug(QLatin1String(kLogindUnavailable) + reply.errorMessage());
        return users;
    }

    // a(susso): session id, user id, user name, seat, session object.
    const QDBusArgument sessions = reply.arguments().first().value<QDBusArgument>();
    struct Session
    {
        uint uid;
        QString seat;
        QString path;
    };
    QList<Session> listed;
    sessions.beginArray();
    while (!sessions.atEnd()) {
        QString id, name;
        Session session;
        QDBusObjectPath path;
        sessions.beginStructure();
        sessions >> id >> session.uid >> name >> session.seat >> path;
        sessions.endStructure();
        session.path = path.path();
        listed.append(session);
    }
    sessions.endArray();

    // A session without a seat (ssh, cron) counts as active to logind; only a seat's foreground
    // session is someone sitting at this machine.
    for (const Session& session : listed) {
        if (session.seat.isEmpty() || users.contains(session.uid))
            continue;
        const QVariant active = sessionProperty(bus, session.path, QStringLiteral("Active"));
        const QVariant remote = sessionProperty(bus, session.path, QStringLiteral("Remote"));
        if (active.toBool() && remote.isValid() && !remote.toBool())
            users.append(session.uid);
    }
    return users;
}

} // namespace platform
