#include "platform/posix/SystemdServiceManager.h"

#include "platform/ControlRequests.h"
#include "platform/EnvironmentSettings.h"
#include "platform/LocalUsers.h"
#include "platform/posix/BusPolicy.h"
#include "platform/posix/SystemdUnit.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

const char* const SystemdServiceManager::kDefaultUnitFolder = "/etc/systemd/system";
const char* const SystemdServiceManager::kDefaultSystemctl = "systemctl";
const char* const SystemdServiceManager::kDefaultGroupadd = "groupadd";
const char* const SystemdServiceManager::kDocumentation = "https://www.dravik.invalid/help/linux-service";
const QStringList SystemdServiceManager::kDefaultPackageUnitFolders{QStringLiteral("/usr/lib/systemd/system"),
                                                                    QStringLiteral("/lib/systemd/system")};

namespace {
// How long systemctl may take to answer; starting waits for the unit's start job.
constexpr int kSystemctlTimeoutMs = 20000;

const char* const kPackageOwnsService =
    "the installed package owns the service (%1): the package manager installs and removes it";

// The account's user name as systemd's User= takes it: "DOMAIN\name" and ".\name" give "name";
// "LocalSystem" means the default account. Empty when there is no account to set.
bool userOfAccount(const QString& account, QString& user)
{
    user = account.mid(account.lastIndexOf(QLatin1Char('\\')) + 1);
    if (user == QLatin1String("LocalSystem"))
        user.clear();
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]{0,31}$"));
    return user.isEmpty() || valid.match(user).hasMatch();
}
} // namespace

SystemdServiceManager::SystemdServiceManager(const QString& serviceName, const QString& unitFolder,
                                             const QString& systemctl, const QString& groupadd,
                                             const QStringList& packageUnitFolders)
    : m_unitName(serviceName + QStringLiteral(".service")), m_unitFolder(unitFolder), m_systemctl(systemctl),
      m_groupadd(groupadd), m_packageUnitFolders(packageUnitFolders)
{}

QString SystemdServiceManager::unitFilePath() const
{
    return QDir(m_unitFolder).filePath(m_unitName);
}

bool SystemdServiceManager::isInstalled()
{
    return QFileInfo::exists(unitFilePath());
}

bool SystemdServiceManager::isRunning()
{
    platform::Error error;
    return systemctl({QStringLiteral("is-active"), QStringLiteral("--quiet"), m_unitName}, error);
}

bool SystemdServiceManager::install(const QString& executablePath, const QString& description,
                                    const QString& account, platform::Error& error)
{
    if (!checkNotPackaged(error))
        return false;
    QString user;
    if (!userOfAccount(account, user)) {
        error = platform::Error::message(QStringLiteral("not a user name: ") + account);
        return false;
    }
    QString text;
    if (!SystemdUnit::text({executablePath, description, user, QLatin1String(kDocumentation)}, text, error) ||
        !ensureClientGroup(error) || !BusPolicy::install(busPolicyFolder(), user, error))
        return false;
    QSaveFile file(unitFilePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                             QFileDevice::ReadOther) ||
        !file.commit()) {
        error = platform::Error::message(file.errorString());
        return false;
    }
    if (!systemctl({QStringLiteral("daemon-reload")}, error)) {
        QFile::remove(unitFilePath());
        return false;
    }
    return true;
}

bool SystemdServiceManager::uninstall(platform::Error& error)
{
    // A unit removed under a running service would leave its process behind, out of reach of "-t";
    // one removed while enabled would leave a dangling link. Stopping an inactive unit does nothing.
    if (!systemctl({QStringLiteral("stop"), m_unitName}, error) ||
        !systemctl({QStringLiteral("disable"), QStringLiteral("--quiet"), m_unitName}, error))
        return false;
    QFile file(unitFilePath());
    if (!file.remove()) {
        error = platform::Error::message(file.errorString());
        return false;
    }
    return BusPolicy::remove(busPolicyFolder(), error) && systemctl({QStringLiteral("daemon-reload")}, error);
}

bool SystemdServiceManager::start(platform::Error& error)
{
    // For a unit of Type=notify systemctl returns once the service has said it is ready, or with
    // systemd's account of the failure (all of it: it names where to look for more).
    return systemctl({QStringLiteral("start"), m_unitName}, error, nullptr, WholeMessage);
}

bool SystemdServiceManager::requestStop(platform::Error& error)
{
    return systemctl({QStringLiteral("stop"), m_unitName}, error);
}

bool SystemdServiceManager::sendCommand(int code)
{
    if (!isRunning())
        return false;
    platform::Error error;
    QByteArray output;
    if (!systemctl({QStringLiteral("show"), QStringLiteral("--property=MainPID"), QStringLiteral("--value"),
                    m_unitName},
                   error, &output))
        return false;
    return platform::sendControlCode(output.trimmed().toLongLong(), code);
}

bool SystemdServiceManager::startedByServiceManager() const
{
    return platform::settingIsSet(platform::Setting::InvocationId) ||
           platform::settingIsSet(platform::Setting::NotifySocket);
}

// The bus policy goes beside the unit: into the bus's own folder for the system's unit folder, into
// the same folder for another one (the tests' scratch folders).
QString SystemdServiceManager::busPolicyFolder() const
{
    return QDir(m_unitFolder) == QDir(QLatin1String(kDefaultUnitFolder))
               ? QLatin1String(BusPolicy::kAdminFolder)
               : m_unitFolder;
}

bool SystemdServiceManager::ensureClientGroup(platform::Error& error) const
{
    uint gid = 0;
    const QString group = QLatin1String(platform::kClientGroupName);
    if (platform::findGroup(group, gid))
        return true;
    // A system group without members: an administrator allows a user with "usermod -aG".
    return run(m_groupadd, {QStringLiteral("--system"), group}, error, nullptr, FirstLine);
}

bool SystemdServiceManager::checkNotPackaged(platform::Error& error) const
{
    for (const QString& folder : m_packageUnitFolders) {
        const QString unit = QDir(folder).filePath(m_unitName);
        if (QFileInfo::exists(unit)) {
            error = platform::Error::message(QString::fromLatin1(kPackageOwnsService).arg(unit));
            return false;
        }
    }
    return true;
}

bool SystemdServiceManager::systemctl(const QStringList& arguments, platform::Error& error,
                                      QByteArray* output, MessageLength length) const
{
    return run(m_systemctl, arguments, error, output, length);
}

bool SystemdServiceManager::run(const QString& program, const QStringList& arguments, platform::Error& error,
                                QByteArray* output, MessageLength length) const
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(kSystemctlTimeoutMs)) {
        error = platform::Error::message(QStringLiteral("could not run ") + program);
        return false;
    }
    if (!process.waitForFinished(kSystemctlTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        error = platform::Error::message(program + QStringLiteral(" did not answer in time"));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        error = platform::Error::message(
            message.isEmpty()
                ? program + QStringLiteral(" failed with exit code ") + QString::number(process.exitCode())
                : (length == WholeMessage ? message : message.section(QLatin1Char('\n'), 0, 0)));
        return false;
    }
    return true;
}

namespace platform {

std::unique_ptr<ServiceManager> createServiceManager(const QString& serviceName)
{
    // Test-only seams: tests of the program point these at scratch folders and stand-ins for
    // systemctl and groupadd, so that they never touch the machine's units and groups nor depend on
    // whether the machine has the package.
    const auto setting = [](Setting setting, const char* fallback) {
        return settingIsSet(setting) ? settingValue(setting) : QString::fromLatin1(fallback);
    };
    const QString unitFolder =
        setting(Setting::TestSystemdUnitDir, SystemdServiceManager::kDefaultUnitFolder);
    const QString systemctl = setting(Setting::TestSystemctl, SystemdServiceManager::kDefaultSystemctl);
    const QString groupadd = setting(Setting::TestGroupadd, SystemdServiceManager::kDefaultGroupadd);
    const QStringList packageUnitFolders =
        settingIsSet(Setting::TestPackageUnitDirs)
            ? settingValue(Setting::TestPackageUnitDirs).split(QLatin1Char(':'), Qt::SkipEmptyParts)
            : SystemdServiceManager::kDefaultPackageUnitFolders;
    return std::make_unique<SystemdServiceManager>(serviceName, unitFolder, systemctl, groupadd,
                                                   packageUnitFolders);
}

bool currentExecutablePath(QString& path)
{
    path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return !path.isEmpty();
}

} // namespace platform
