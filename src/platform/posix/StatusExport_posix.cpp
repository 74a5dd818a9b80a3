// The service's status on the system bus through QtDBus. The object is handled message by message
// (a virtual object): its properties are a table of values rather than members of a class, and the
// change signal, which QtDBus never sends by itself, goes out here.
#include "platform/StatusExport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>

namespace platform {

// StatusClient addresses its calls and subscriptions with these same three constants.
const char* const kStatusBusName = "invalid.dravik.Daemon1";
const char* const kStatusObjectPath = "/invalid/dravik/Daemon1";
const char* const kStatusInterface = "invalid.dravik.Daemon1";

namespace {
const char* const kPropertiesInterface = "org.freedesktop.DBus.Properties";
const char* const kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
const char* const kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
const char* const kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
const char* const kReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";

// The D-Bus type of a value; empty for a type the status does not use.
QString signatureOf(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return QStringLiteral("s");
    case QMetaType::Bool:
        return QStringLiteral("b");
    case QMetaType::Int:
        return QStringLiteral("i");
    case QMetaType::UInt:
        return QStringLiteral("u");
    case QMetaType::ULongLong:
        return QStringLiteral("t");
    case QMetaType::QStringList:
        return QStringLiteral("as");
    default:
        // A new value type in the status needs its own case above, or introspect() would describe
        // the property with an empty type.
        return QString();
    }
}
} // namespace

// Holds the property table and answers the bus calls on it; StatusExport fills and changes the
// table and decides when the object is on the bus.
class StatusExport::Object : public QDBusVirtualObject
{
public:
    // start() sets which names exist; update() changes values but never adds a name.
    QVariantMap values;
    // Names whose changes are stored without a signal. Get and GetAll still return them.
    QStringList quiet;
    // True only once both the object and the bus name are registered; the destructor and the
    // change signal depend on it.
    bool exported = false;

    // Returns just the interface element, which QtDBus places in the full introspection document.
    QString introspect(const QString& path) const override
    {
        Q_UNUSED(path);
        QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(QLatin1String(kStatusInterface));
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            xml += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"read\"")
                       .arg(it.key(), signatureOf(it.value()));
            // The annotation tells readers that cache properties not to wait for a change signal
            // for this one.
            if (quiet.contains(it.key()))
                xml += QStringLiteral(">\n      <annotation name=\"org.freedesktop.DBus.Property."
                                      "EmitsChangedSignal\" value=\"false\"/>\n    </property>\n");
            else
                xml += QStringLiteral("/>\n");
        }
        return xml + QStringLiteral("  </interface>\n");
    }

    // Returning true means that the message has been answered, and each such path sends exactly
    // one reply; false leaves the message to QtDBus.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString interface = message.interface();
        if (interface == QLatin1String(kStatusInterface)) {
            // No method of its own: nothing changes the service through its status.
            connection.send(
                message.createErrorReply(QLatin1String(kUnknownMethod), QStringLiteral("no methods")));
            return true;
        }
        if (interface != QLatin1String(kPropertiesInterface))
            return false; // introspection and the rest: QtDBus's own
        const QString member = message.member();
        const QList<QVariant> arguments = message.arguments();
        // value() gives an empty string for a missing argument, so this is harmless before the
        // signature has been checked.
        const QString asked = arguments.value(0).toString();
        const bool ours = asked == QLatin1String(kStatusInterface);
        // The signature is part of the match: a GetAll without an argument falls through to the
        // unknown method error below.
        if (member == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
            // GetAll accepts an empty interface name as well; Get and Set require the exact one.
            if (ours || asked.isEmpty())
                connection.send(message.createReply(QVariant(values)));
            else
                connection.send(message.createErrorReply(QLatin1String(kUnknownInterface), asked));
            return true;
        }
        const bool get = member == QLatin1String("Get") && message.signature() == QLatin1String("ss");
        const bool set = member == QLatin1String("Set") && message.signature() == QLatin1String("ssv");
        if (!get && !set) {
            connection.send(message.createErrorReply(QLatin1String(kUnknownMethod), member));
            return true;
        }
        const QString name = arguments.value(1).toString();
        // The order decides the error: setting an unknown name gives UnknownProperty, and only an
        // existing one gives PropertyReadOnly. Get wraps its value in a QDBusVariant because the
        // D-Bus method returns a variant.
        if (!ours || !values.contains(name))
            connection.send(message.createErrorReply(QLatin1String(kUnknownProperty), name));
        else if (set)
            connection.send(message.createErrorReply(QLatin1String(kReadOnly), name));
        else
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(values.value(name)))));
        return true;
    }
};

StatusExport::StatusExport(QObject* parent) : QObject(parent), m_object(std::make_unique<Object>()) {}

StatusExport::~StatusExport()
{
    // A start() that failed has already withdrawn its object, so there is nothing to undo.
    if (!m_object->exported)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    // The reverse of start(): the name goes first, so nobody finds it without its object, and the
    // object leaves the bus before m_object is destroyed.
    if (bus.interface())
        bus.interface()->unregisterService(QLatin1String(kStatusBusName));
    bus.unregisterObject(QLatin1String(kStatusObjectPath));
}

bool StatusExport::isExported() const
{
    return m_object->exported;
}

// When already exported, this returns true and ignores the new values; update() is the way to
// change them. After a failure it may be called again.
bool StatusExport::start(const QVariantMap& values, const QStringList& quiet, Error& error)
{
    if (m_object->exported)
        return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface()) {
        error = Error::message(QStringLiteral("no system bus (%1)").arg(bus.lastError().message()));
        return false;
    }
    // Filled before registration, since calls can be answered from then on.
    m_object->values = values;
    m_object->quiet = quiet;
    // The object first: whoever sees the name finds the object.
    if (!bus.registerVirtualObject(QLatin1String(kStatusObjectPath), m_object.get())) {
        error = Error::message(QStringLiteral("cannot export %1 (%2)")
                                   .arg(QLatin1String(kStatusObjectPath), bus.lastError().message()));
        return false;
    }
    // Without queueing, a name owned elsewhere is a failure now rather than a place in a waiting
    // line; without replacement, no later process can take the name over.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = bus.interface()->registerService(
        QLatin1String(kStatusBusName), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    // An invalid reply means that the request itself failed, and its error is reported; a valid
    // one with another result means that the name is taken.
    if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
        error = Error::message(
            QStringLiteral("cannot own %1 (%2)")
                .arg(QLatin1String(kStatusBusName),
                     owned.isValid() ? QStringLiteral("another process owns it") : owned.error().message()));
        // Frees the path, so that a later start() can register the object again.
        bus.unregisterObject(QLatin1String(kStatusObjectPath));
        return false;
    }
    m_object->exported = true;
    return true;
}

// Stores the values that differ and announces them in a single signal.
void StatusExport::update(const QVariantMap& values)
{
    QVariantMap announced;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        auto held = m_object->values.find(it.key());
        // Unknown names and equal values are skipped. With A=1 and B=2 held, an update of A=1, B=3
        // and C=4 stores and announces only B=3; if B is quiet, it is stored and no signal goes
        // out.
        if (held == m_object->values.end() || held.value() == it.value())
            continue;
        held.value() = it.value();
        if (!m_object->quiet.contains(it.key()))
            announced.insert(it.key(), it.value());
    }
    // The table is already up to date here; only the signal is left out.
    if (!m_object->exported || announced.isEmpty())
        return;
    QDBusMessage signal =
        QDBusMessage::createSignal(QLatin1String(kStatusObjectPath), QLatin1String(kPropertiesInterface),
                                   QStringLiteral("PropertiesChanged"));
    // The last argument lists properties that changed without their new value; it stays empty
    // because the values are sent along.
    signal << QLatin1String(kStatusInterface) << announced << QStringList();
    QDBusConnection::systemBus().send(signal);
}

} // namespace platform
