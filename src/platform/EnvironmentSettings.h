#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace platform {

// Every variable of the process environment that the program reads, named and read here only.
// The service has no configuration file: these let developers, tests and the service manager point
// it at local parts. The table in the README lists the same variables.
enum class Setting
{
    // Development settings.
    BackendUrl,    // DRAVIK_BACKEND_URL: replaces the build-time backend base URL
    BackendCa,     // DRAVIK_BACKEND_CA: PEM file of certificates trusted besides the system's
    CommonAppData, // DRAVIK_COMMON_APPDATA: replaces /var/lib as the machine-wide data folder
                   // Test-only settings: tests of the program keep it off the machine's own names and tools.
    TestCredentialMapping,  // DRAVIK_TEST_CREDENTIAL_MAPPING: the credential block's mapping name
    TestSystemdUnitDir,     // DRAVIK_TEST_SYSTEMD_UNIT_DIR: replaces /etc/systemd/system
    TestSystemctl,          // DRAVIK_TEST_SYSTEMCTL: replaces systemctl
    TestGroupadd,           // DRAVIK_TEST_GROUPADD: replaces groupadd
    TestPackageUnitDirs,    // DRAVIK_TEST_PACKAGE_UNIT_DIRS: replaces the package's unit folders
                            // The system's own variables.
    XdgDataHome,            // XDG_DATA_HOME: the per-user data folder
    XdgConfigHome,          // XDG_CONFIG_HOME: the per-user configuration folder (read by QSettings)
    Home,                   // HOME: the user's home folder
    Path,                   // PATH: where programs named without a folder are found (read by QProcess)
                            // Set by systemd for the service it runs.
    StateDirectory,         // STATE_DIRECTORY: the service's state folders
    JournalStream,          // JOURNAL_STREAM: which stream is the journal's
    InvocationId,           // INVOCATION_ID: this run of the unit
    NotifySocket,           // NOTIFY_SOCKET: where readiness is reported (read by sd_notify)
                            // Qt's own: the program sets it unless the environment already does.
    QtExcludeGenericBearer, // QT_EXCLUDE_GENERIC_BEARER
};

enum class SettingKind
{
    Development,    // for developers and the run script
    TestOnly,       // for tests of the program; never set where the product runs
    System,         // the system's standard variables
    ServiceManager, // set by the service manager for the service
    Qt,             // Qt's own
};

struct SettingDescription
{
    Setting setting;
    const char* name;
    SettingKind kind;
    // Logged once at INFO at start-up when set: the settings a developer gives the program.
    bool logged;
};

// Every setting, in the order of the README's table and of the start-up log.
const QList<SettingDescription>& allSettings();

// The variable's name, e.g. "DRAVIK_BACKEND_URL".
const char* settingName(Setting setting);

// Reads one variable of the process environment: its value, a null array when it is unset (an
// empty, non-null one when it is set to "").
using EnvironmentLookup = std::function<QByteArray(const char* name)>;

// The process environment as an EnvironmentLookup; it reads the environment as it is at each call.
EnvironmentLookup processEnvironment();

// The setting's value as text (the environment's 8-bit encoding); empty when unset or empty.
QString settingValue(Setting setting, const EnvironmentLookup& environment = processEnvironment());

// Whether the setting is set to a value that is not empty.
bool settingIsSet(Setting setting, const EnvironmentLookup& environment = processEnvironment());

// Whether the variable exists at all, even empty.
bool settingIsPresent(Setting setting, const EnvironmentLookup& environment = processEnvironment());

// The start-up lines of the settings that are set and logged ("Development setting NAME = value"),
// one per setting, in table order.
QStringList startupSettingLines(const EnvironmentLookup& environment = processEnvironment());

// Logs those lines at INFO; called once at start-up.
void logStartupSettings();

} // namespace platform
