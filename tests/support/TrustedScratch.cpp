#include "TrustedScratch.h"

#include "platform/TrustedPath.h"

#include <QFile>

TrustedScratch::TrustedScratch(const QString& name)
{
    const QString build = qEnvironmentVariable("DRAVIK_BUILD_DIR");
    QString reason;
    const bool buildIsTrusted =
        !build.isEmpty() && platform::isTrustedPath(build, platform::TrustedPathRules(), reason);
    const QString parent = buildIsTrusted ? build : QStringLiteral("/run");
    m_dir = std::make_unique<QTemporaryDir>(parent + QLatin1Char('/') + name + QStringLiteral("-XXXXXX"));
    // Readable and searchable by all as an installed program's folder is; writable by its owner only.
    if (m_dir->isValid())
        QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther);
}
