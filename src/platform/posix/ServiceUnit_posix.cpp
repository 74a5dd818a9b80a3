// Service units of systemd's, started, followed and stopped over its manager's API on the system bus
// (org.freedesktop.systemd1): the tunnel's openvpn runs in one, outside the service's control group,
// so that the service can restart (a crash, an administrator, a package upgrade) under a running
// tunnel.
#include "platform/ServiceUnit.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>

#include <cerrno>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const char* const kSystemd = "org.freedesktop.systemd1";
const char* const kManagerPath = "/org/freedesktop/systemd1";
const char* const kManager = "org.freedesktop.systemd1.Manager";
const char* const kUnit = "org.freedesktop.systemd1.Unit";
const char* const kService = "org.freedesktop.systemd1.Service";
const char* const kProperties = "org.freedesktop.DBus.Properties";
const char* const kUnitPathPrefix = "/org/freedesktop/systemd1/unit/";
const int kBusTimeoutMs = 5000;

// The element types of the manager's calls.
struct UnitProperty // (sv)
{
    QString name;
    QDBusVariant value;
};

struct ExecCommand // (sasb)
{
    QString path;
    QStringList argv;
    bool ignoreFailure = false;
};

struct DeviceRule // (ss)
{
    QString path;
    QString rights;
};

struct NameList // (bas): an allow list (true) or a deny list (false)
{
    bool allow = true;
    QStringList names;
};

struct AuxUnit // (sa(sv))
{
    QString name;
    QList<UnitProperty> properties;
};

struct ListedUnit // (ssssssouso)
{
    QString name;
    QString description;
    QString loadState;
    QString activeState;
    QString subState;
    QString following;
    QDBusObjectPath path;
    uint jobId = 0;
    QString jobType;
    QDBusObjectPath jobPath;
};
} // namespace

Q_DECLARE_METATYPE(UnitProperty)
Q_DECLARE_METATYPE(ExecCommand)
Q_DECLARE_METATYPE(DeviceRule)
Q_DECLARE_METATYPE(NameList)
Q_DECLARE_METATYPE(AuxUnit)
Q_DECLARE_METATYPE(ListedUnit)

namespace {
QDBusArgument& operator<<(QDBusArgument& a, const UnitProperty& v)
{
    a.beginStructure();
    a << v.name << v.value;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, UnitProperty& v)
{
    a.beginStructure();
    a >> v.name >> v.value;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ExecCommand& v)
{
    a.beginStructure();
    a << v.path << v.argv << v.ignoreFailure;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ExecCommand& v)
{
    a.beginStructure();
    a >> v.path >> v.argv >> v.ignoreFailure;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const DeviceRule& v)
{
    a.beginStructure();
    a << v.path << v.rights;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, DeviceRule& v)
{
    a.beginStructure();
    a >> v.path >> v.rights;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const NameList& v)
{
    a.beginStructure();
    a << v.allow << v.names;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, NameList& v)
{
    a.beginStructure();
    a >> v.allow >> v.names;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const AuxUnit& v)
{
    a.beginStructure();
    a << v.name << v.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, AuxUnit& v)
{
    a.beginStructure();
    a >> v.name >> v.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ListedUnit& v)
{
    a.beginStructure();
    a << v.name << v.description << v.loadState << v.activeState << v.subState << v.following << v.path
      << v.jobId << v.jobType << v.jobPath;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ListedUnit& v)
{
    a.beginStructure();
    a >> v.name >> v.description >> v.loadState >> v.activeState >> v.subState >> v.following >> v.path >>
        v.jobId >> v.jobType >> v.jobPath;
    a.endStructure();
    return a;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<UnitProperty>();
        qDBusRegisterMetaType<QList<UnitProperty>>();
        qDBusRegisterMetaType<ExecCommand>();
        qDBusRegisterMetaType<QList<ExecCommand>>();
        qDBusRegisterMetaType<DeviceRule>();
        qDBusRegisterMetaType<QList<DeviceRule>>();
        qDBusRegisterMetaType<NameList>();
        qDBusRegisterMetaType<AuxUnit>();
        qDBusRegisterMetaType<QList<AuxUnit>>();
        qDBusRegisterMetaType<ListedUnit>();
        qDBusRegisterMetaType<QList<ListedUnit>>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The tunnel unit's properties, one by one: openvpn gets what it needs to make its tun device and set
// addresses and routes, and to reach the server, the management client on loopback and the name
// service; nothing else. It is confined no less than it was as the confined service's child.
QList<UnitProperty> tunnelProperties(const platform::TunnelUnitSettings& settings)
{
    QList<UnitProperty> properties;
    const auto add = [&properties](const char* name, const QVariant& value) {
        properties.append(UnitProperty{QString::fromLatin1(name), QDBusVariant(value)});
    };
    add("Description", settings.description);
    // Running once openvpn has been executed: a program that cannot be executed fails the start.
    add("Type", QStringLiteral("exec"));
    add("ExecStart", QVariant::fromValue(QList<ExecCommand>{{settings.command.first(), settings.command}}));
    // The service restarts openvpn when it should (with its back-off); systemd never does.
    add("Restart", QStringLiteral("no"));
    // An ended unit goes away at once, failed or not: a later run finds only tunnels that run, and
    // the name is never taken by a dead one.
    add("CollectMode", QStringLiteral("inactive-or-failed"));
    // openvpn's own output goes to the journal under its own name.
    add("SyslogIdentifier", settings.syslogIdentifier);
    // SIGTERM first; what still runs after the stop time-out is killed.
    add("KillMode", QStringLiteral("control-group"));
    add("TimeoutStopUSec", quint64(settings.stopTimeoutMs) * 1000);
    // The one privilege openvpn needs: its tun device, addresses and routes.
    add("CapabilityBoundingSet", quint64(1) << CAP_NET_ADMIN);
    add("NoNewPrivileges", true);
    // The whole file system read-only (openvpn reads its certificates and the management password
    // file from the service's state folder), no home folders, a /tmp of its own.
    add("ProtectSystem", QStringLiteral("strict"));
    add("ProtectHome", QStringLiteral("yes"));
    add("PrivateTmp", true);
    // Devices: the pseudo devices and the tun device, nothing else.
    add("DevicePolicy", QStringLiteral("closed"));
    add("DeviceAllow",
        QVariant::fromValue(QList<DeviceRule>{{QStringLiteral("/dev/net/tun"), QStringLiteral("rw")}}));
    // Kernel tunables, modules and log, control groups, clock and host name stay untouched: routes and
    // addresses go through netlink.
    add("ProtectKernelTunables", true);
    add("ProtectKernelModules", true);
    add("ProtectKernelLogs", true);
    add("ProtectControlGroups", true);
    add("ProtectClock", true);
    add("ProtectHostname", true);
    // Only its own processes in /proc.
    add("ProtectProc", QStringLiteral("invisible"));
    add("ProcSubset", QStringLiteral("pid"));
    // Sockets: local (name service), IPv4/IPv6 (the server, the management channel) and netlink.
    add("RestrictAddressFamilies",
        QVariant::fromValue(NameList{true,
                                     {QStringLiteral("AF_UNIX"), QStringLiteral("AF_INET"),
                                      QStringLiteral("AF_INET6"), QStringLiteral("AF_NETLINK")}}));
    // No namespaces, real-time scheduling, set-uid files, personality changes or writable and
    // executable memory.
    add("RestrictNamespaces", quint64(0));
    add("RestrictRealtime", true);
    add("RestrictSUIDSGID", true);
    add("LockPersonality", true);
    add("MemoryDenyWriteExecute", true);
    // System calls of an ordinary system service, none of the privileged ones.
    add("SystemCallArchitectures", QStringList{QStringLiteral("native")});
    add("SystemCallFilter", QVariant::fromValue(NameList{true, {QStringLiteral("@system-service")}}));
    add("SystemCallFilter", QVariant::fromValue(NameList{false, {QStringLiteral("@privileged")}}));
    add("SystemCallErrorNumber", int(EPERM));
    // Files it would create are its owner's only; no kernel keys shared with others.
    add("UMask", uint(0077));
    add("KeyringMode", QStringLiteral("private"));
    return properties;
}

QDBusMessage callManager(const QString& member, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kSystemd), QLatin1String(kManagerPath),
                                                       QLatin1String(kManager), member);
    call.setArguments(arguments);
    return QDBusConnection::systemBus().call(call, QDBus::Block, kBusTimeoutMs);
}

bool failed(const QDBusMessage& reply, const QString& what, platform::Error& error)
{
    if (reply.type() != QDBusMessage::ErrorMessage && reply.type() != QDBusMessage::InvalidMessage)
        return false;
    error = platform::Error::message(QStringLiteral("systemd %1: %2").arg(what, reply.errorMessage()));
    return true;
}

// systemd's object path of a unit: every byte but letters and digits as "_" and two hex digits.
QString unitPath(const QString& name)
{
    QString path = QLatin1String(kUnitPathPrefix);
    const QByteArray bytes = name.toUtf8();
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9' && i > 0);
        if (plain)
            path += QLatin1Char(c);
        else
            path += QStringLiteral("_%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    }
    return path;
}

// The manager sends the signals of units only while somebody has subscribed.
void subscribe()
{
    static bool subscribed = false;
    if (subscribed)
        return;
    subscribed = true;
    callManager(QStringLiteral("Subscribe"), {});
}
} // namespace

namespace platform {

ServiceUnit::ServiceUnit(const QString& name, QObject* parent)
    : QObject(parent), m_name(name), m_path(unitPath(name))
{
    registerTypes();
}

ServiceUnit::~ServiceUnit()
{
    unwatch();
}

bool ServiceUnit::managerAvailable()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QLatin1String(kSystemd));
    return owned.isValid() && owned.value();
}

QStringList ServiceUnit::runningUnits(const QString& pattern, Error& error)
{
    registerTypes();
    const QDBusMessage reply =
        callManager(QStringLiteral("ListUnitsByPatterns"), {QStringList(), QStringList{pattern}});
    if (failed(reply, QStringLiteral("ListUnitsByPatterns"), error) || reply.arguments().isEmpty())
        return {};
    QList<ListedUnit> units;
    reply.arguments().first().value<QDBusArgument>() >> units;
    QStringList names;
    for (const ListedUnit& unit : units) {
        if (unit.activeState != QLatin1String("inactive") && unit.activeState != QLatin1String("failed"))
            names << unit.name;
    }
    return names;
}

bool ServiceUnit::stopUnit(const QString& name, Error& error)
{
    return !failed(callManager(QStringLiteral("StopUnit"), {name, QStringLiteral("replace")}),
                   QStringLiteral("StopUnit ") + name, error);
}

bool ServiceUnit::ownStopIsRestart()
{
    if (!managerAvailable())
        return false;
    const QDBusMessage unit = callManager(QStringLiteral("GetUnitByPID"), {uint(::getpid())});
    if (unit.type() != QDBusMessage::ReplyMessage || unit.arguments().isEmpty())
        return false;
    const QString unitPathOfOwn = unit.arguments().first().value<QDBusObjectPath>().path();
    // The unit's job: (id, path), id 0 when none is queued.
    QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(kSystemd), unitPathOfOwn,
                                                      QLatin1String(kProperties), QStringLiteral("Get"));
    get << QString::fromLatin1(kUnit) << QStringLiteral("Job");
    const QDBusMessage job = QDBusConnection::systemBus().call(get, QDBus::Block, kBusTimeoutMs);
    if (job.type() != QDBusMessage::ReplyMessage || job.arguments().isEmpty())
        return false;
    uint jobId = 0;
    QDBusObjectPath jobPath;
    const QDBusArgument jobValue =
        job.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
    jobValue.beginStructure();
    jobValue >> jobId >> jobPath;
    jobValue.endStructure();
    if (jobId == 0)
        return false;
    QDBusMessage type = QDBusMessage::createMethodCall(QLatin1String(kSystemd), jobPath.path(),
                                                       QLatin1String(kProperties), QStringLiteral("Get"));
    type << QStringLiteral("org.freedesktop.systemd1.Job") << QStringLiteral("JobType");
    const QDBusMessage reply = QDBusConnection::systemBus().call(type, QDBus::Block, kBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QString jobType = reply.arguments().first().value<QDBusVariant>().variant().toString();
    return jobType.contains(QLatin1String("restart"));
}

bool ServiceUnit::start(const TunnelUnitSettings& settings, Error& error)
{
    if (settings.command.isEmpty()) {
        error = Error::message(QStringLiteral("no program to run"));
        return false;
    }
    watch();
    m_ran = false;
    m_endedBySignal = false;
    m_exitCode = 0;
    const QDBusMessage reply =
        callManager(QStringLiteral("StartTransientUnit"),
                    {settings.name, QStringLiteral("fail"), QVariant::fromValue(tunnelProperties(settings)),
                     QVariant::fromValue(QList<AuxUnit>())});
    if (failed(reply, QStringLiteral("StartTransientUnit ") + settings.name, error)) {
        unwatch();
        return false;
    }
    // What became of the start comes as signals, in the order systemd sent them; the first ones may
    // still tell of the unit as it was loaded, before its start.
    m_seenStart = false;
    setState(State::Starting);
    return true;
}

bool ServiceUnit::refresh()
{
    watch();
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kSystemd), m_path,
                                                       QLatin1String(kProperties), QStringLiteral("GetAll"));
    call << QString::fromLatin1(kService);
    const QDBusMessage service = QDBusConnection::systemBus().call(call, QDBus::Block, kBusTimeoutMs);
    call.setArguments({QString::fromLatin1(kUnit)});
    const QDBusMessage unit = QDBusConnection::systemBus().call(call, QDBus::Block, kBusTimeoutMs);
    if (service.type() != QDBusMessage::ReplyMessage || unit.type() != QDBusMessage::ReplyMessage ||
        service.arguments().isEmpty() || unit.arguments().isEmpty()) {
        setState(State::Ended);
        return false;
    }
    const QVariantMap serviceProperties = qdbus_cast<QVariantMap>(service.arguments().first());
    m_seenStart = true;
    noteExit(serviceProperties);
    if (serviceProperties.contains(QStringLiteral("MainPID")))
        m_mainPid = serviceProperties.value(QStringLiteral("MainPID")).toLongLong();
    noteActiveState(
        qdbus_cast<QVariantMap>(unit.arguments().first()).value(QStringLiteral("ActiveState")).toString());
    return m_state != State::Ended;
}

bool ServiceUnit::kill(int signal, Error& error)
{
    return !failed(callManager(QStringLiteral("KillUnit"), {m_name, QStringLiteral("main"), signal}),
                   QStringLiteral("KillUnit ") + m_name, error);
}

void ServiceUnit::watch()
{
    if (m_watching)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    subscribe();
    bus.connect(QLatin1String(kSystemd), m_path, QLatin1String(kProperties),
                QStringLiteral("PropertiesChanged"), this,
                SLOT(on_propertiesChanged(QString, QVariantMap, QStringList)));
    bus.connect(QLatin1String(kSystemd), QLatin1String(kManagerPath), QLatin1String(kManager),
                QStringLiteral("UnitRemoved"), this, SLOT(on_unitRemoved(QString, QDBusObjectPath)));
    m_watching = true;
}

void ServiceUnit::unwatch()
{
    if (!m_watching)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(QLatin1String(kSystemd), m_path, QLatin1String(kProperties),
                   QStringLiteral("PropertiesChanged"), this,
                   SLOT(on_propertiesChanged(QString, QVariantMap, QStringList)));
    bus.disconnect(QLatin1String(kSystemd), QLatin1String(kManagerPath), QLatin1String(kManager),
                   QStringLiteral("UnitRemoved"), this, SLOT(on_unitRemoved(QString, QDBusObjectPath)));
    m_watching = false;
}

void ServiceUnit::on_propertiesChanged(const QString& interface, const QVariantMap& changed,
                                       const QStringList& invalidated)
{
    Q_UNUSED(invalidated);
    if (interface == QLatin1String(kService)) {
        noteExit(changed);
        if (changed.contains(QStringLiteral("MainPID")))
            m_mainPid = changed.value(QStringLiteral("MainPID")).toLongLong();
    } else if (interface == QLatin1String(kUnit) && changed.contains(QStringLiteral("ActiveState"))) {
        const QString activeState = changed.value(QStringLiteral("ActiveState")).toString();
        if (activeState == QLatin1String("inactive") || activeState == QLatin1String("failed"))
            confirmEnd();
        else
            noteActiveState(activeState);
    }
}

void ServiceUnit::on_unitRemoved(const QString& name, const QDBusObjectPath& path)
{
    Q_UNUSED(path);
    if (name == m_name)
        confirmEnd();
}

// An end that a signal reports is checked with systemd itself: while it reloads its configuration
// (a package's daemon-reload), systemd reports every unit as removed and loads it again, running.
void ServiceUnit::confirmEnd()
{
    if (!m_seenStart)
        return;
    refresh();
}

void ServiceUnit::noteActiveState(const QString& activeState)
{
    if (activeState == QLatin1String("activating")) {
        m_seenStart = true;
        setState(State::Starting);
    } else if (activeState == QLatin1String("active") || activeState == QLatin1String("reloading") ||
               activeState == QLatin1String("deactivating")) {
        m_seenStart = true;
        m_ran = true;
        setState(State::Running);
    } else if (m_seenStart) {
        // Inactive or failed: ended, unless this still tells of the unit before its start.
        setState(State::Ended);
    }
}

void ServiceUnit::noteExit(const QVariantMap& properties)
{
    const QString code = QStringLiteral("ExecMainCode");
    if (!properties.contains(code))
        return;
    switch (properties.value(code).toInt()) {
    case CLD_EXITED:
        m_endedBySignal = false;
        m_exitCode = properties.value(QStringLiteral("ExecMainStatus")).toInt();
        break;
    case CLD_KILLED:
    case CLD_DUMPED:
        m_endedBySignal = true;
        m_exitCode = properties.value(QStringLiteral("ExecMainStatus")).toInt();
        break;
    default:
        break;
    }
}

void ServiceUnit::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (state == State::Ended) {
        m_mainPid = 0;
        unwatch();
    }
    emit sig_stateChanged(state);
}

} // namespace platform
