#include "backend/BackendConfig.h"

#include "diagnostics/Logger.h"

#include <QSslCertificate>
#include <QSslConfiguration>

QString backendBaseUrl()
{
    const QByteArray overridden = qgetenv("DRAVIK_BACKEND_URL");
    if (!overridden.isEmpty())
        return QString::fromUtf8(overridden);
    return QStringLiteral("https://") + QStringLiteral(DRAVIK_BACKEND_HOST);
}

bool applyBackendDevelopmentSettings()
{
    for (const char* name : {"DRAVIK_BACKEND_URL", "DRAVIK_BACKEND_CA", "DRAVIK_COMMON_APPDATA"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            logInfo(QStringLiteral("Development setting ") + QLatin1String(name) + QStringLiteral(" = ") +
                    QString::fromLocal8Bit(value));
    }

    const QByteArray caFile = qgetenv("DRAVIK_BACKEND_CA");
    if (caFile.isEmpty())
        return true;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(
        QString::fromLocal8Bit(caFile), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certificates.isEmpty()) {
        logError(QStringLiteral("backend: no certificate in DRAVIK_BACKEND_CA file ") +
                 QString::fromLocal8Bit(caFile));
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

void skipNetworkInterfacePolling()
{
    if (!qEnvironmentVariableIsSet("QT_EXCLUDE_GENERIC_BEARER"))
        qputenv("QT_EXCLUDE_GENERIC_BEARER", "1");
}
