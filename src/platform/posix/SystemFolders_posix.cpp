/*
 * Chooses the folders for per-user data, shared data and service state from environment settings,
 * with fixed defaults for the first two. The overloads without a lookup use the process's own
 * environment.
 */
#include "platform/SystemFolders.h"

#include <QDir>

namespace platform {

bool roamingAppDataFolder(QString& path, const EnvironmentLookup& environment)
{
    // XDG base directories ignore relative values.
    const QString xdg = settingValue(Setting::XdgDataHome, environment);
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        path = xdg;
        return true;
    }
    const QString home = settingValue(Setting::Home, environment);
    if (!home.isEmpty()) {
        path = QDir(home).filePath(QStringLiteral(".local/share"));
        return true;
    }
    // With neither setting usable, the shared folder serves instead; it has a default, so this
    // function always succeeds.
    return commonAppDataFolder(path, environment);
}

bool roamingAppDataFolder(QString& path)
{
    return roamingAppDataFolder(path, processEnvironment());
}

bool commonAppDataFolder(QString& path, const EnvironmentLookup& environment)
{
    const QString configured = settingValue(Setting::CommonAppData, environment);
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
    const QString folders = settingValue(Setting::StateDirectory, environment);
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". An unset or relative value gives an empty
    // result.
    const QString first = folders.section(QLatin1Char(':'), 0, 0);
    return QDir::isAbsolutePath(first) ? first : QString();
}

QString serviceStateFolder()
{
    return serviceStateFolder(processEnvironment());
}

} // namespace platform
