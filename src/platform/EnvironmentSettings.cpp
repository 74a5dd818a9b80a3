/*
 * Keeps a single table of the environment variables the program knows and answers questions about
 * them by looking a setting up there. A caller passes a `Setting`, its name is found in the table,
 * and an `EnvironmentLookup` fetches the raw bytes, which are then converted to text or tested.
 * Because the lookup is a parameter, the same code runs against the real environment or a
 * substitute. The start-up report walks the same table, so a row decides both the name and whether
 * the value is logged.
 */
#include "platform/EnvironmentSettings.h"

#include "log/Logger.h"

namespace platform {

namespace {
const char* const kLogPrefix = "Development setting ";
} // namespace

// The list is built on the first call and shared by reference afterwards. Each `Setting` value
// needs a row here, since `settingName` has no other source, and row order sets the order of the
// start-up lines.
const QList<SettingDescription>& allSettings()
{
    // The test-only settings stay in the shipped program, marked and logged: the tests run the very
    // binary that ships. They take effect only through the process's own environment, which for
    // the service is its unit's (written by root) and for the command line is the administrator's
    // shell; whoever sets either can already run any program as root.
    static const QList<SettingDescription> settings = {
        {Setting::BackendUrl, "DRAVIK_BACKEND_URL", SettingKind::Development, true},
        {Setting::BackendCa, "DRAVIK_BACKEND_CA", SettingKind::Development, true},
        {Setting::CommonAppData, "DRAVIK_COMMON_APPDATA", SettingKind::Development, true},
        {Setting::TestCredentialMapping, "DRAVIK_TEST_CREDENTIAL_MAPPING", SettingKind::TestOnly, true},
        {Setting::TestSystemdUnitDir, "DRAVIK_TEST_SYSTEMD_UNIT_DIR", SettingKind::TestOnly, true},
        {Setting::TestSystemctl, "DRAVIK_TEST_SYSTEMCTL", SettingKind::TestOnly, true},
        {Setting::TestGroupadd, "DRAVIK_TEST_GROUPADD", SettingKind::TestOnly, true},
        {Setting::TestPackageUnitDirs, "DRAVIK_TEST_PACKAGE_UNIT_DIRS", SettingKind::TestOnly, true},
        {Setting::XdgDataHome, "XDG_DATA_HOME", SettingKind::System, true},
        {Setting::XdgConfigHome, "XDG_CONFIG_HOME", SettingKind::System, true},
        {Setting::Home, "HOME", SettingKind::System, false},
        {Setting::Path, "PATH", SettingKind::System, true},
        {Setting::StateDirectory, "STATE_DIRECTORY", SettingKind::ServiceManager, false},
        {Setting::JournalStream, "JOURNAL_STREAM", SettingKind::ServiceManager, false},
        {Setting::InvocationId, "INVOCATION_ID", SettingKind::ServiceManager, false},
        {Setting::NotifySocket, "NOTIFY_SOCKET", SettingKind::ServiceManager, false},
        {Setting::QtExcludeGenericBearer, "QT_EXCLUDE_GENERIC_BEARER", SettingKind::Qt, false},
    };
    return settings;
}

const char* settingName(Setting setting)
{
    for (const SettingDescription& description : allSettings()) {
        if (description.setting == setting)
            return description.name;
    }
    // Reached only for a `Setting` without a row; the compiler may assume that this never happens,
    // so the return below is no fallback to rely on.
    Q_UNREACHABLE();
    return "";
}

EnvironmentLookup processEnvironment()
{
    return [](const char* name) { return qgetenv(name); };
}

QString settingValue(Setting setting, const EnvironmentLookup& environment)
{
    return QString::fromLocal8Bit(environment(settingName(setting)));
}

bool settingIsSet(Setting setting, const EnvironmentLookup& environment)
{
    // A null array also counts as empty, so unset and set to "" both give false;
    // `settingIsPresent` tells the two apart.
    return !environment(settingName(setting)).isEmpty();
}

bool settingIsPresent(Setting setting, const EnvironmentLookup& environment)
{
    return !environment(settingName(setting)).isNull();
}

// With DRAVIK_TEST_SYSTEMCTL=/tmp/ctl the result holds "Development setting DRAVIK_TEST_SYSTEMCTL
// = /tmp/ctl". HOME yields no line even when set, as its row has `logged` false, while PATH gets
// the same prefix although its kind is System.
QStringList startupSettingLines(const EnvironmentLookup& environment)
{
    QStringList lines;
    for (const SettingDescription& description : allSettings()) {
        if (description.logged && settingIsSet(description.setting, environment))
            lines << QLatin1String(kLogPrefix) + QLatin1String(description.name) + QStringLiteral(" = ") +
                         settingValue(description.setting, environment);
    }
    return lines;
}

void logStartupSettings()
{
    for (const QString& line : startupSettingLines())
        logInfo(line);
}

} // namespace platform
