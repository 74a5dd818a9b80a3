/*
 * Supplies build-time facts and the backend's address, where a runtime setting wins over the
 * compiled-in host, and loads or clears extra development certificates.
 */
#include "net/BackendConfig.h"

#include "BuildSettings.h"

#include "log/Logger.h"
#include "net/DevelopmentTrust.h"
#include "platform/EnvironmentSettings.h"

const char* clientVersion()
{
    return DRAVIK_VERSION;
}

bool silentUpdateBuilt()
{
    return DRAVIK_SILENT_UPDATE != 0;
}

QString backendBaseUrl()
{
    if (platform::settingIsSet(platform::Setting::BackendUrl))
        return platform::settingValue(platform::Setting::BackendUrl);
    return QStringLiteral("https://") + QStringLiteral(DRAVIK_BACKEND_HOST);
}

bool applyBackendDevelopmentSettings()
{
    const QString caFile = platform::settingValue(platform::Setting::BackendCa);
    // An empty value counts as success; only a named file that does not load makes the function
    // return false.
    if (caFile.isEmpty()) {
        DevelopmentTrust::clear();
        return true;
    }
    if (!DevelopmentTrust::load(caFile)) {
        logError(QStringLiteral("backend: no certificate in DRAVIK_BACKEND_CA file ") + caFile);
        return false;
    }
    return true;
}
