/*
 * Sets both environment variables first, since applyBackendDevelopmentSettings() takes neither
 * value as an argument.
 */
#include "TestBackendSettings.h"

#include "net/BackendConfig.h"

#include <QFile>

bool useTestBackend(const QString& baseUrl, const QString& caFile)
{
    qputenv("DRAVIK_BACKEND_URL", baseUrl.toUtf8());
    qputenv("DRAVIK_BACKEND_CA", QFile::encodeName(caFile));
    return applyBackendDevelopmentSettings();
}
