/*
 * Picks a parent folder and makes a uniquely named scratch folder in it. A build folder that
 * passes the trust check comes first, then /run for root, then a writable runtime folder.
 */
#include "TrustedScratch.h"

#include "platform/TrustedPath.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {
QString parentFolder()
{
    const QString build = qEnvironmentVariable("DRAVIK_BUILD_DIR");
    QString reason;
    // The reason is dropped, as a refusal only moves the choice on to the next candidate.
    if (!build.isEmpty() && platform::isTrustedPath(build, platform::TrustedPathRules(), reason))
        return build;
    if (::geteuid() == 0)
        return QStringLiteral("/run");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime).isWritable() ? runtime : build;
}
} // namespace

TrustedScratch::TrustedScratch(const QString& name)
{
    // QTemporaryDir replaces the X's with random characters, so tests using the same name get
    // separate folders.
    m_dir =
        std::make_unique<QTemporaryDir>(parentFolder() + QLatin1Char('/') + name + QStringLiteral("-XXXXXX"));
    // Readable and searchable by all as an installed program's folder is; writable by its owner only.
    if (m_dir->isValid())
        QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther);
}
