/*
 * Installs one downloaded Debian package and, if that leaves the system in a different state, goes
 * back to the package kept from the last success. The download is copied into the updater's own
 * folder and its package name checked before apt-get runs in a separate systemd unit. Success is
 * judged by what dpkg reports afterwards as well as by the exit code. Only then does the copy
 * replace the kept package, so a way back exists until the new version is proven.
 */
#include "PackageInstaller.h"

#include "UpdaterLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {
// The service downloads into "DvDaemon-XXXXXX" in its temporary folder.
const char* const kDownloadFolderPrefix = "DvDaemon-";
constexpr int kQueryTimeoutMs = 60000;
// dpkg's status has three words: the wanted action, an error flag and the current state. A package
// left halfway, such as "install ok half-configured", therefore does not count as intact.
const char* const kIntact = "install ok installed";
} // namespace

// One fixed name per package, so a single earlier package is kept.
QString PackageInstaller::keptPackage() const
{
    return QDir(m_settings.folder).filePath(m_settings.packageName + QStringLiteral("_installed.deb"));
}

QStringList PackageInstaller::aptCommand(const QString& package, bool allowDowngrade) const
{
    // What stands before "--" is for systemd-run, what follows is the command it starts. "--wait"
    // makes the call last until apt-get has ended and return its result. "--collect" unloads the
    // unit even after a failure, so that the way back can use the same unit name again.
    QStringList command{
        QStringLiteral("--unit=") + m_settings.unitName,
        QStringLiteral("--description=Dravik update: apt-get install ") + package,
        QStringLiteral("--wait"),
        QStringLiteral("--collect"),
        QStringLiteral("--quiet"),
        // Root's package manager, with none of the confinement of the service that asked for it.
        QStringLiteral("--property=Type=exec"),
        QStringLiteral("--property=User=root"),
        QStringLiteral("--property=Environment=DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none"),
        QStringLiteral("--property=StandardInput=null"),
        QStringLiteral("--property=StandardOutput=journal"),
        QStringLiteral("--property=StandardError=journal"),
        QStringLiteral("--property=RuntimeMaxSec=") + QString::number(m_settings.runTimeoutSeconds),
        QStringLiteral("--"),
        QStringLiteral("apt-get"),
        QStringLiteral("install"),
        QStringLiteral("--yes"),
        QStringLiteral("--quiet"),
        QStringLiteral("--no-install-recommends"),
        QStringLiteral("-o"),
        QStringLiteral("DPkg::Lock::Timeout=") + QString::number(m_settings.lockTimeoutSeconds),
        // Configuration files an administrator changed stay as they are.
        QStringLiteral("-o"),
        QStringLiteral("Dpkg::Options::=--force-confdef"),
        QStringLiteral("-o"),
        QStringLiteral("Dpkg::Options::=--force-confold"),
    };
    // With "--yes" alone apt-get refuses to replace a package with a lower version, which is what
    // going back usually means.
    if (allowDowngrade)
        command << QStringLiteral("--allow-downgrades");
    command << package;
    return command;
}

// The service's download, once copied: the file, and its folder when it is the service's download
// folder and nothing else is in it.
void PackageInstaller::removeDownload(const QString& path)
{
    // A failure is only logged: the copy is already in place, and the installation goes on.
    if (!QFile::remove(path)) {
        UpdaterLog::error(QStringLiteral("cannot remove the downloaded installer ") + path);
        return;
    }
    const QFileInfo file(path);
    // rmdir() removes only an empty folder, so one that holds anything else stays. Its result does
    // not matter here.
    if (file.dir().dirName().startsWith(QLatin1String(kDownloadFolderPrefix)))
        QDir().rmdir(file.absolutePath());
}

// True only when the version in `path` is the one installed at the end. A successful return to the
// earlier package still gives false.
bool PackageInstaller::install(const QString& path)
{
    // apt takes a file only by a name ending in ".deb", and must still find it after the service
    // (whose temporary folder holds the download) has stopped.
    if (!QDir().mkpath(m_settings.folder) ||
        !QFile::setPermissions(m_settings.folder,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        UpdaterLog::error(QStringLiteral("cannot make the folder ") + m_settings.folder);
        return false;
    }
    const QString incoming =
        QDir(m_settings.folder).filePath(m_settings.packageName + QStringLiteral("_new.deb"));
    // QFile::copy() does not overwrite, so a file left by an interrupted run would make the copy
    // fail.
    QFile::remove(incoming);
    if (!QFile::copy(path, incoming)) {
        UpdaterLog::error(QStringLiteral("cannot copy the installer ") + path + QStringLiteral(" to ") +
                          incoming);
        return false;
    }
    // Comes after the copy has succeeded, since from here on only the copy is used. The download
    // is gone even if the checks below refuse the package.
    removeDownload(path);
    QString name;
    QString version;
    if (!packageFields(incoming, name, version) || name != m_settings.packageName) {
        UpdaterLog::error(QStringLiteral("the installer ") + path + QStringLiteral(" is not a package of ") +
                          m_settings.packageName);
        QFile::remove(incoming);
        return false;
    }
    // Must be read before apt-get runs: the failure path compares against it to see whether
    // anything has changed.
    const Installed before = installed();
    UpdaterLog::info(QStringLiteral("installing %1 %2 (installed: %3)")
                         .arg(name, version, before.intact ? before.version : QStringLiteral("none")));

    // An exit code of 0 is not enough. If the file holds 1.3 and dpkg still reports 1.2
    // afterwards, this counts as a failure. When apt-get itself fails, dpkg is not asked here.
    if (runApt(incoming, false) && installed().intact && installed().version == version) {
        // QFile::rename() does not replace an existing file, so the old package has to go first.
        // If the rename fails the installation still counts as done, but there is no kept package
        // for the next update.
        QFile::remove(keptPackage());
        if (!QFile::rename(incoming, keptPackage()))
            UpdaterLog::error(QStringLiteral("cannot keep the installed package as ") + keptPackage());
        UpdaterLog::info(QStringLiteral("installed %1 %2").arg(name, version));
        return true;
    }
    QFile::remove(incoming);
    const Installed after = installed();
    // Nothing to undo when the same version is intact before and after. If 1.2 was intact and 1.3
    // is now half-configured, or nothing was intact before, the code goes on to the kept package.
    if (before.intact && after.intact && after.version == before.version) {
        UpdaterLog::error(QStringLiteral("%1 %2 could not be installed; %3 stays installed")
                              .arg(name, version, before.version));
        return false;
    }
    UpdaterLog::error(
        QStringLiteral("%1 %2 could not be installed; going back to the package installed before")
            .arg(name, version));
    if (!QFile::exists(keptPackage())) {
        UpdaterLog::error(QStringLiteral("no package to go back to: ") + keptPackage() +
                          QStringLiteral(" is missing"));
        return false;
    }
    if (runApt(keptPackage(), true) && installed().intact)
        UpdaterLog::info(QStringLiteral("%1 %2 is installed again").arg(name, installed().version));
    else
        UpdaterLog::error(QStringLiteral("the package installed before could not be installed again"));
    return false;
}

PackageInstaller::Installed PackageInstaller::installed() const
{
    QByteArray output;
    Installed state;
    // The query fails for a package that dpkg does not know. That is an expected answer, hence the
    // quiet run and a state that is not intact. dpkg-query itself turns the "\t" of the format
    // into a tab.
    if (!run(m_settings.dpkgQuery,
             {QStringLiteral("--show"), QStringLiteral("--showformat=${Status}\\t${Version}"),
              m_settings.packageName},
             &output, kQueryTimeoutMs, true))
        return state; // not installed
    // "install ok installed", a tab and "1.4" give two fields. value() returns an empty array for
    // a field that is missing, so short output needs no check.
    const QList<QByteArray> fields = output.trimmed().split('\t');
    state.intact = fields.value(0) == kIntact;
    state.version = QString::fromUtf8(fields.value(1));
    return state;
}

bool PackageInstaller::runApt(const QString& package, bool allowDowngrade) const
{
    // A minute longer than the unit's own limit, so that systemd ends apt-get first and
    // systemd-run can still report it: 600 seconds give 660000 ms.
    const int timeoutMs = (m_settings.runTimeoutSeconds + 60) * 1000;
    if (run(m_settings.systemdRun, aptCommand(package, allowDowngrade), nullptr, timeoutMs))
        return true;
    UpdaterLog::error(QStringLiteral("apt-get could not install ") + package +
                      QStringLiteral(" (see journalctl -u ") + m_settings.unitName + QStringLiteral(")"));
    return false;
}

bool PackageInstaller::packageFields(const QString& path, QString& name, QString& version) const
{
    // The control file straight out of the package's control archive: "dpkg-deb --field" would unpack
    // the archive and give the files their owner, which this program may not (it shares the
    // service's system-call filter).
    QProcess archive;
    QProcess control;
    archive.setStandardInputFile(QProcess::nullDevice());
    // Joins the two programs like a shell pipe and has to be set before they start. The first
    // one's output becomes tar's input.
    archive.setStandardOutputProcess(&control);
    archive.start(m_settings.dpkgDeb, {QStringLiteral("--ctrl-tarfile"), path});
    // "-f -" reads the archive from standard input and "-O" writes the member to standard output,
    // so nothing is unpacked to disk.
    control.start(m_settings.tar, {QStringLiteral("-xOf"), QStringLiteral("-"), QStringLiteral("./control")});
    // The waits follow each other, each with its own limit, so this can take up to two minutes. If
    // the first runs out, the second is skipped.
    const bool finished =
        archive.waitForFinished(kQueryTimeoutMs) && control.waitForFinished(kQueryTimeoutMs);
    if (!finished || archive.exitStatus() != QProcess::NormalExit || archive.exitCode() != 0 ||
        control.exitStatus() != QProcess::NormalExit || control.exitCode() != 0) {
        // Either program may still be running, for example when the other one could not start.
        // Both are ended and waited for before their QProcess objects are destroyed.
        archive.kill();
        control.kill();
        archive.waitForFinished();
        control.waitForFinished();
        UpdaterLog::error(
            QStringLiteral("cannot read the control file of ") + path + QStringLiteral(": ") +
            QString::fromLocal8Bit(archive.readAllStandardError() + control.readAllStandardError())
                .trimmed());
        return false;
    }
    for (const QByteArray& line : control.readAllStandardOutput().split('\n')) {
        // Both prefixes are nine characters long, hence mid(9): "Version: 1.4" gives "1.4".
        // Continuation lines in a control file begin with a blank and so do not match.
        if (line.startsWith("Package: "))
            name = QString::fromUtf8(line.mid(9)).trimmed();
        else if (line.startsWith("Version: "))
            version = QString::fromUtf8(line.mid(9)).trimmed();
    }
    // Both fields are required, and one of them may already be filled in when this returns false.
    return !name.isEmpty() && !version.isEmpty();
}

// Starts a program, waits for it and returns true only for a normal exit with code 0. With
// `output` its standard output is collected for the caller; without it both channels pass through
// to this program's own.
bool PackageInstaller::run(const QString& program, const QStringList& arguments, QByteArray* output,
                           int timeoutMs, bool quiet) const
{
    QProcess process;
    process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::ForwardedChannels);
    // A program that asks a question reads end-of-file at once and does not wait for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        UpdaterLog::error(QStringLiteral("cannot run ") + program + QStringLiteral(": ") +
                          process.errorString());
        return false;
    }
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait collects the killed process before its QProcess object is destroyed.
        process.kill();
        process.waitForFinished();
        UpdaterLog::error(program + QStringLiteral(" did not finish in time"));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // `quiet` silences only this case; a program that cannot start or runs out of time is
        // still logged.
        if (quiet)
            return false;
        // Standard error can be quoted only when the channels are separate; when forwarded, it has
        // already gone out.
        const QByteArray said = output ? process.readAllStandardError().trimmed() : QByteArray();
        UpdaterLog::error(program + QStringLiteral(" ended with exit code ") +
                          QString::number(process.exitCode()) +
                          (said.isEmpty() ? QString() : QStringLiteral(": ") + QString::fromLocal8Bit(said)));
        return false;
    }
    return true;
}
