#include "update/UpdaterLaunch.h"

#include "log/Logger.h"
#include "platform/DetachedProcess.h"
#include "platform/ProductSettings.h"
#include "platform/ServiceManager.h"
#include "platform/SharedMapping.h"
#include "state/LocalStateHolder.h"
#include "store/CredentialBlock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace {
const char* const kHandleVariable = "DRAVIKDH";
const char* const kInstallerVariable = "DRAVIKIST";
const char* const kUpdaterName = "dravik_updater";

const char* const kNoHolder = "SilentUpdater::on_installerAvailable, no local state holder instance.";
const char* const kBlockTooLong =
    "SilentUpdater::on_installerAvailable Could not build the credential block: it does not fit.";
const char* const kNoMapping =
    "SilentUpdater::on_installerAvailable Could not create file mapping. ERROR CODE:";
const char* const kNoDuplicate =
    "SilentUpdater::on_installerAvailable Could not duplicate handle. ERROR CODE: ";
const char* const kNoEnvironment = "Could not set env var. ERROR CODE: ";
const char* const kNoProcess = "Could not create process. ERROR CODE: ";
const char* const kNoSettings =
    "SilentUpdater::updaterPath: no product settings; the updater is looked for beside the service";
const char* const kSettingsNotOpened = "SilentUpdater::updaterPath: Failed to open the DV registry key: ";
const char* const kSettingNotRead = "SilentUpdater::updaterPath: Failed to read the DV registry key: ";
const char* const kStarted = "SilentUpdater::on_installerAvailable - started the updater ";
const char* const kUntrustedUpdater = "SilentUpdater::on_installerAvailable - refused to start the updater: ";
const char* const kNoUpdaterFolder =
    "SilentUpdater::updaterPath: neither the product settings nor the system name the updater's folder";

platform::TrustedPathRules& updaterRules()
{
    static platform::TrustedPathRules rules;
    return rules;
}
} // namespace

void UpdaterLaunch::setUpdaterRules(const platform::TrustedPathRules& rules)
{
    updaterRules() = rules;
}

bool UpdaterLaunch::launch(const QString& installerPath)
{
    if (!LocalStateHolder::exists()) {
        logError(QLatin1String(kNoHolder));
        return false;
    }
    const QString updater = updaterPath();
    if (updater.isEmpty()) {
        logError(QLatin1String(kNoUpdaterFolder));
        return false;
    }
    // The updater runs as root with the user's credentials: nobody but root may have placed it.
    QString reason;
    if (!platform::isTrustedPath(updater, updaterRules(), reason)) {
        logError(QLatin1String(kUntrustedUpdater) + reason);
        return false;
    }
    const LocalStateHolder* holder = LocalStateHolder::instance();
    std::vector<char16_t> block(CREDENTIAL_BLOCK_CHARS);
    if (!buildCredentialBlock(holder->encodedPassword(), QString::number(holder->clientId()),
                              QString::number(holder->userId()), block.data())) {
        logError(QLatin1String(kBlockTooLong));
        return false;
    }

    platform::Error error;
    platform::MappingHandle mapping;
    if (!platform::createUnnamedMapping(CREDENTIAL_MAPPING_CHARS, mapping, error)) {
        logError(QLatin1String(kNoMapping) + QString::number(error.code));
        return false;
    }
    // On failure the helper closes the mapping and logs its own line.
    if (!platform::writeToMapping(mapping, block.data(), CREDENTIAL_BLOCK_CHARS, error))
        return false;

    platform::MappingHandle inheritable;
    if (!platform::duplicateInheritableHandle(mapping, inheritable, error)) {
        mapping.close();
        logError(QLatin1String(kNoDuplicate) + QString::number(error.code));
        return false;
    }
    // The inheritable duplicate is open only until the updater has been started: the updater gets
    // its own copy, and later children (openvpn) must not inherit the user's credentials.
    const qintptr inherited = inheritable.native();

    const bool environmentSet =
        platform::setEnvironmentVariable(kHandleVariable, QByteArray::number(qint64(inherited)), error) &&
        platform::setEnvironmentVariable(kInstallerVariable, QFile::encodeName(installerPath), error);
    mapping.close();
    if (!environmentSet) {
        logError(QLatin1String(kNoEnvironment) + QString::number(error.code));
        return false;
    }

    if (!platform::startDetachedProcess(updater, error)) {
        logError(QLatin1String(kNoProcess) + QString::number(error.code));
        return false;
    }
    logInfo(QLatin1String(kStarted) + updater);
    return true;
}

QString UpdaterLaunch::updaterPath()
{
    // Without a stored folder the updater is looked for beside the service's own executable: the
    // working directory of a service is whatever its manager chose ("/" under systemd), and running
    // a program found there as root would run whatever was put there.
    // Without either, nothing is started: a relative name would resolve against that directory.
    QString executable;
    QString folder;
    if (platform::currentExecutablePath(executable))
        folder = QFileInfo(executable).path();
    platform::ProductSettings settings;
    platform::Error error;
    QString stored;
    if (!settings.exists())
        logDebug(QLatin1String(kNoSettings));
    else if (!settings.open(error))
        logError(QLatin1String(kSettingsNotOpened) + QString::number(error.code));
    else if (!settings.readDefaultValue(stored, error))
        logError(QLatin1String(kSettingNotRead) + QString::number(error.code));
    else
        folder = stored;
    if (folder.isEmpty())
        return QString();
    return QDir::toNativeSeparators(folder) + QDir::separator() + QLatin1String(kUpdaterName) +
           platform::executableSuffix();
}
