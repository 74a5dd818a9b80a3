#include "platform/SystemFolders.h"

#include <QByteArray>
#include <QDir>

namespace platform {

bool roamingAppDataFolder(QString& path)
{
    const QByteArray xdg = qgetenv("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg))) {
        path = QString::fromLocal8Bit(xdg);
        return true;
    }
    const QByteArray home = qgetenv("HOME");
    if (home.isEmpty()) {
        path.clear();
        return false;
    }
    path = QDir(QString::fromLocal8Bit(home)).filePath(QStringLiteral(".local/share"));
    return true;
}

bool commonAppDataFolder(QString& path)
{
    const QByteArray configured = qgetenv("DRAVIK_COMMON_APPDATA");
    path = configured.isEmpty() ? QStringLiteral("/var/lib") : QString::fromLocal8Bit(configured);
    return true;
}

} // namespace platform
