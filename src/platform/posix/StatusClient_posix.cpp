/*
 * Reads and follows the service's status over D-Bus, either on the system bus or on a private
 * connection to a given address. A blocking GetAll call fetches the whole property table, while
 * following subscribes to property changes and to the ownership of the service's bus name, which
 * two slots turn into signals of this class. Following reports only what changes afterwards, so a
 * caller that wants the current values reads them too. Both paths report a missing bus connection
 * through the error argument.
 */
#include "platform/StatusClient.h"

#include "platform/LocalUsers.h"
#include "platform/StatusExport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

#include <atomic>

namespace platform {

namespace {
const char* const kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Why a call to the service failed, for a person.
QString describe(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("the service is not on the system bus (nothing owns %1)")
            .arg(QLatin1String(kStatusBusName));
    if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied"))
        return QStringLiteral("the system bus refuses the request: only root and the members of the group %1 "
                              "may read the status")
            .arg(QLatin1String(kClientGroupName));
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("the service did not answer within %1 ms").arg(StatusClient::kTimeoutMs);
    return name + QStringLiteral(": ") + reply.errorMessage();
}
} // namespace

struct StatusClient::Bus
{
    // Empty: the system bus.
    QString connectionName;
    std::unique_ptr<QDBusServiceWatcher> watcher;

    // Looked up by name on each call: a QDBusConnection is only a light handle to a connection
    // that QtDBus keeps.
    QDBusConnection connection() const
    {
        return connectionName.isEmpty() ? QDBusConnection::systemBus() : QDBusConnection(connectionName);
    }
};

StatusClient::StatusClient(const QString& address, QObject* parent)
    : QObject(parent), m_bus(std::make_unique<Bus>())
{
    if (address.isEmpty())
        return;
    // Connection names are shared by the whole process. With its own number each client gets its
    // own connection ("dravik-status-1", then "dravik-status-2"), so destroying one client does
    // not cut off another.
    static std::atomic<int> serial{0};
    m_bus->connectionName = QStringLiteral("dravik-status-%1").arg(++serial);
    // A failed connection is not reported here; it shows as isConnected() being false in readAll()
    // and follow().
    QDBusConnection::connectToBus(address, m_bus->connectionName);
}

StatusClient::~StatusClient()
{
    m_bus->watcher.reset();
    // Only the private connection is dropped; the system bus connection is shared with the rest of
    // the process.
    if (!m_bus->connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_bus->connectionName);
}

// Leaves values untouched on failure. Events are processed during the wait, so other slots may run
// before this returns.
bool StatusClient::readAll(QVariantMap& values, Error& error)
{
    QDBusConnection bus = m_bus->connection();
    if (!bus.isConnected()) {
        error = Error::message(QStringLiteral("no system bus (%1)").arg(bus.lastError().message()));
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kStatusBusName), QLatin1String(kStatusObjectPath),
                                       QLatin1String(kPropertiesInterface), QStringLiteral("GetAll"));
    call << QLatin1String(kStatusInterface);
    // With the event loop running: the service may be an object of this very process (tests).
    const QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, kTimeoutMs);
    // A timeout also arrives as an error message, so this one test covers it along with refusals
    // and a missing service.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error = Error::message(describe(reply));
        return false;
    }
    // value(0) gives an invalid variant when the reply has no argument, which ends as an empty
    // map.
    values = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    return true;
}

bool StatusClient::follow(Error& error)
{
    QDBusConnection bus = m_bus->connection();
    if (!bus.isConnected()) {
        error = Error::message(QStringLiteral("no system bus (%1)").arg(bus.lastError().message()));
        return false;
    }
    if (!bus.connect(QLatin1String(kStatusBusName), QLatin1String(kStatusObjectPath),
                     QLatin1String(kPropertiesInterface), QStringLiteral("PropertiesChanged"), this,
                     SLOT(on_propertiesChanged(QString, QVariantMap, QStringList)))) {
        error =
            Error::message(QStringLiteral("cannot follow the status (%1)").arg(bus.lastError().message()));
        return false;
    }
    m_bus->watcher = std::make_unique<QDBusServiceWatcher>(QLatin1String(kStatusBusName), bus,
                                                           QDBusServiceWatcher::WatchForOwnerChange);
    connect(m_bus->watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            &StatusClient::on_ownerChanged);
    return true;
}

void StatusClient::on_propertiesChanged(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated)
{
    Q_UNUSED(invalidated);
    // PropertiesChanged serves every interface of the object, so changes of other interfaces are
    // dropped here.
    if (interface == QLatin1String(kStatusInterface) && !changed.isEmpty())
        emit sig_changed(changed);
}

void StatusClient::on_ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner)
{
    Q_UNUSED(name);
    Q_UNUSED(oldOwner);
    // An empty new owner means that the name was given up: a restart of the service gives false,
    // then true.
    emit sig_present(!newOwner.isEmpty());
}

} // namespace platform
