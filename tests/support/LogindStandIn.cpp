/*
 * Puts a fake login manager on a private bus. start() launches the daemon, opens a named
 * connection to it, claims the service name and exports the slots, after which clients reach
 * Inhibit() over D-Bus. Each lock is a pipe whose read end stays in m_inhibitors, so released()
 * can judge it from the pipe alone. sendPrepareForSleep() finds the connection again by its name,
 * so start() must have succeeded first.
 */
#include "LogindStandIn.h"

#include <QDBusMessage>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
const char* const kPath = "/org/freedesktop/login1";
} // namespace

LogindStandIn::LogindStandIn() = default;

LogindStandIn::~LogindStandIn()
{
    // The name stays empty until the daemon has started, so there may be no connection to drop.
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    for (const Inhibitor& inhibitor : m_inhibitors)
        ::close(inhibitor.readEnd);
}

bool LogindStandIn::start(QString& error)
{
    // A bus of the session kind lets anyone own any name, which the stand-in needs.
    if (!m_bus.start(error))
        return false;
    m_connectionName = QStringLiteral("logind-stand-in");
    QDBusConnection bus = QDBusConnection::connectToBus(m_bus.address(), m_connectionName);
    if (!bus.isConnected() || !bus.registerService(QStringLiteral("org.freedesktop.login1")) ||
        !bus.registerObject(QLatin1String(kPath), this, QDBusConnection::ExportAllSlots)) {
        error =
            QStringLiteral("the stand-in could not take its place on the bus: ") + bus.lastError().message();
        return false;
    }
    return true;
}

bool LogindStandIn::released(const Inhibitor& inhibitor)
{
    // A zero timeout makes this a snapshot: an open, silent pipe gives 0, and a closed write end
    // gives POLLHUP, which poll reports without being asked.
    pollfd wait{inhibitor.readEnd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & (POLLHUP | POLLIN));
}

void LogindStandIn::sendPrepareForSleep(bool suspending)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QLatin1String(kPath), QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("PrepareForSleep"));
    signal << suspending;
    QDBusConnection(m_connectionName).send(signal);
}

QDBusUnixFileDescriptor LogindStandIn::Inhibit(const QString& what, const QString& who, const QString& why,
                                               const QString& mode)
{
    Q_UNUSED(who);
    Q_UNUSED(why);
    int ends[2];
    // Close-on-exec keeps programs started meanwhile from inheriting the write end and holding the
    // lock.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return QDBusUnixFileDescriptor();
    m_inhibitors.append({what, mode, ends[0]});
    // The reply carries a copy; the stand-in keeps none of the write end.
    QDBusUnixFileDescriptor lock(ends[1]);
    ::close(ends[1]);
    return lock;
}
