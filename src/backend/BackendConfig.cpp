/*
 * Supplies build-time values and lets settings override how the backend is reached. Two functions
 * change state of the whole process, the default TLS configuration and the environment, so they
 * have to run before the network code that depends on them.
 */
#include "backend/BackendConfig.h"

#include "BuildSettings.h"

#include "diagnostics/Logger.h"
#include "platform/EnvironmentSettings.h"

#include <QSslCertificate>
#include <QSslConfiguration>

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
    // No file named is the ordinary case and counts as success.
    if (caFile.isEmpty())
        return true;
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certificates.isEmpty()) {
        logError(QStringLiteral("backend: no certificate in DRAVIK_BACKEND_CA file ") + caFile);
        return false;
    }
    // The additions go onto a copy of the current default, which keeps the certificates already
    // trusted. Configurations copied before this call do not change.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

void skipNetworkInterfacePolling()
{
    // A value already present is kept; otherwise child processes started later inherit the "1"
    // too.
    if (!platform::settingIsPresent(platform::Setting::QtExcludeGenericBearer))
        qputenv(platform::settingName(platform::Setting::QtExcludeGenericBearer), "1");
}
