#pragma once

#include <QString>
#include <QStringList>

// Installs the product's Debian package with apt. apt runs in a transient service unit of its own
// (systemd-run), as root's package manager with nothing of the service's confinement, and this
// program waits for it. The package installed last is kept, so that a new version whose
// installation fails is replaced by the one that ran before.
class PackageInstaller
{
public:
    struct Settings
    {
        QString packageName = QStringLiteral("dravik-daemon");
        // Where the package to install and the kept one are placed; apt must be able to read it
        // outside the service's confinement.
        QString folder = QStringLiteral("/var/cache/Dravik/packages");
        QString systemdRun = QStringLiteral("systemd-run");
        QString dpkgQuery = QStringLiteral("dpkg-query");
        QString dpkgDeb = QStringLiteral("dpkg-deb");
        QString tar = QStringLiteral("tar");
        // The transient unit apt runs in; one at a time.
        QString unitName = QStringLiteral("dravik-update");
        // How long apt waits for another package manager to let go of the dpkg lock.
        int lockTimeoutSeconds = 600;
        // How long the whole run of apt may take.
        int runTimeoutSeconds = 1800;
    };

    explicit PackageInstaller(const Settings& settings) : m_settings(settings) {}

    // Installs the package file `path`. True when the package's new version is installed; on
    // failure the version installed before is installed again where it is not intact.
    bool install(const QString& path);

    // The command line that runs apt for `package` in the transient unit.
    QStringList aptCommand(const QString& package, bool allowDowngrade) const;

private:
    struct Installed
    {
        bool intact = false; // "install ok installed"
        QString version;
    };
    Installed installed() const;
    static void removeDownload(const QString& path);
    bool runApt(const QString& package, bool allowDowngrade) const;
    bool packageFields(const QString& path, QString& name, QString& version) const;
    // A failed run is logged unless `quiet` (a question whose "no" is an answer).
    bool run(const QString& program, const QStringList& arguments, QByteArray* output, int timeoutMs,
             bool quiet = false) const;

    QString keptPackage() const;

    Settings m_settings;
};
