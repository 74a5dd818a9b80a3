#include "platform/SystemFolders.h"

#include <QDir>

namespace platform {

namespace {
QString localPath(const QByteArray& value)
{
    return QString::fromLocal8Bit(value);
}
} // namespace

EnvironmentLookup processEnvironment()
{
    return [](const char* name) { return qgetenv(name); };
}

bool roamingAppDataFolder(QString& path, const EnvironmentLookup& environment)
{
    // The base directory specification ignores relative values.
    const QString xdg = localPath(environment("XDG_DATA_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        path = xdg;
        return true;
    }
    const QString home = localPath(environment("HOME"));
    if (!home.isEmpty()) {
        path = QDir(home).filePath(QStringLiteral(".local/share"));
        return true;
    }
    return commonAppDataFolder(path, environment);
}

bool roamingAppDataFolder(QString& path)
{
    return roamingAppDataFolder(path, processEnvironment());
}

bool commonAppDataFolder(QString& path, const EnvironmentLookup& environment)
{
    const QString configured = localPath(environment("DRAVIK_COMMON_APPDATA"));
    path = configured.isEmpty() ? QStringLiteral("/var/lib") : configured;
    return true;
}

bool commonAppDataFolder(QString& path)
{
    return commonAppDataFolder(path, processEnvironment());
}

QString serviceStateFolder(const EnvironmentLookup& environment)
{
    // systemd lists the unit's state directories separated by ":".
    const QString folders = localPath(environment("STATE_DIRECTORY"));
    const QString first = folders.section(QLatin1Char(':'), 0, 0);
    return QDir::isAbsolutePath(first) ? first : QString();
}

QString serviceStateFolder()
{
    return serviceStateFolder(processEnvironment());
}

} // namespace platform
