#include "platform/posix/BusPolicy.h"

#include "platform/LocalUsers.h"
#include "platform/StatusExport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QSaveFile>

const char* const BusPolicy::kPackageFolder = "/usr/share/dbus-1/system.d";
const char* const BusPolicy::kAdminFolder = "/etc/dbus-1/system.d";

namespace {
const int kReloadTimeoutMs = 10000;

// What a reader may ask of the service: its properties and the object's description. Set is left
// out (the object refuses it anyway), so is every method of the service's own interface.
QString readRules(const QString& name)
{
    QString rules;
    const char* const kReads[][2] = {{"org.freedesktop.DBus.Properties", "Get"},
                                     {"org.freedesktop.DBus.Properties", "GetAll"},
                                     {"org.freedesktop.DBus.Introspectable", nullptr},
                                     {"org.freedesktop.DBus.Peer", nullptr}};
    for (const auto& read : kReads) {
        rules +=
            QStringLiteral("    <allow send_destination=\"%1\" send_interface=\"%2\"").arg(name, read[0]);
        if (read[1])
            rules += QStringLiteral(" send_member=\"%1\"").arg(QLatin1String(read[1]));
        rules += QStringLiteral("/>\n");
    }
    return rules + QStringLiteral("    <allow receive_sender=\"%1\" receive_type=\"signal\"/>\n").arg(name);
}

QString policy(const QString& whom, const QString& rules)
{
    return QStringLiteral("  <policy %1>\n").arg(whom) + rules + QStringLiteral("  </policy>\n");
}
} // namespace

QString BusPolicy::fileName()
{
    return QLatin1String(platform::kStatusBusName) + QStringLiteral(".conf");
}

QString BusPolicy::text(const QString& owner)
{
    const QString name = QLatin1String(platform::kStatusBusName);
    const QString user = owner.isEmpty() ? QStringLiteral("root") : owner;
    const QString group = QLatin1String(platform::kClientGroupName);
    const QString own = QStringLiteral("    <allow own=\"%1\"/>\n").arg(name);
    QString text =
        QStringLiteral(
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<!-- The Dravik service's status (\"dvctl status\"), read-only: only the service owns "
            "the name;\n     root and the members of the group %1 read it; everyone else is "
            "refused. -->\n"
            "<busconfig>\n")
            .arg(group);
    if (user == QLatin1String("root")) {
        text += policy(QStringLiteral("user=\"root\""), own + readRules(name));
    } else {
        text += policy(QStringLiteral("user=\"%1\"").arg(user), own);
        text += policy(QStringLiteral("user=\"root\""), readRules(name));
    }
    text += policy(QStringLiteral("group=\"%1\"").arg(group), readRules(name));
    // Everyone else: no name, no calls, none of its change signals. Each rule names a kind of message:
    // a rule on what is sent to the name's owner would also refuse it the signals of others (systemd's
    // of its units), one on what others receive from it its own calls to other services (resolved).
    text += policy(QStringLiteral("context=\"default\""),
                   QStringLiteral("    <deny own=\"%1\"/>\n"
                                  "    <deny send_destination=\"%1\" send_type=\"method_call\"/>\n"
                                  "    <deny receive_sender=\"%1\" receive_type=\"signal\"/>\n")
                       .arg(name));
    return text + QStringLiteral("</busconfig>\n");
}

bool BusPolicy::install(const QString& folder, const QString& owner, platform::Error& error)
{
    QSaveFile file(QDir(folder).filePath(fileName()));
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(text(owner).toUtf8()) < 0 ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                             QFileDevice::ReadOther) ||
        !file.commit()) {
        error = platform::Error::message(file.fileName() + QStringLiteral(": ") + file.errorString());
        return false;
    }
    if (QDir(folder) != QDir(QLatin1String(kAdminFolder)))
        return true;
    // The bus notices the new file by itself too, but perhaps only after the service has started and
    // been refused the name.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        bus.call(QDBusMessage::createMethodCall(
                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")),
                 QDBus::Block, kReloadTimeoutMs);
    return true;
}

bool BusPolicy::remove(const QString& folder, platform::Error& error)
{
    QFile file(QDir(folder).filePath(fileName()));
    if (!file.exists() || file.remove())
        return true;
    error = platform::Error::message(file.fileName() + QStringLiteral(": ") + file.errorString());
    return false;
}
