#include "vpn/ManagementPassword.h"

#include "log/Logger.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {
const char* const kFolderTemplate = "dravik-ovpn-XXXXXX";
const char* const kFileName = "management.pw";
const int kPasswordBytes = 24;
const char* const kCannotWrite = "ManagementPassword::create - could not write the management password file ";

const QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
} // namespace

ManagementPassword::ManagementPassword() = default;

ManagementPassword::~ManagementPassword()
{
    removeFile();
}

bool ManagementPassword::create()
{
    removeFile();
    QByteArray random(kPasswordBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()),
                                          kPasswordBytes / int(sizeof(quint32)));
    m_password = random.toHex();

    // mkdtemp makes the folder 0700 already; the explicit mode keeps it so under any umask.
    m_folder = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QLatin1String(kFolderTemplate)));
    if (!m_folder->isValid() || !QFile::setPermissions(m_folder->path(), kOwnerOnlyFolder)) {
        logError(QLatin1String(kCannotWrite) + m_folder->path());
        m_folder.reset();
        return false;
    }
    m_filePath = m_folder->filePath(QLatin1String(kFileName));
    QFile file(m_filePath);
    bool written =
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.setPermissions(kOwnerOnlyFile);
    written = written && file.write(m_password + '\n') == m_password.size() + 1;
    file.close();
    if (!written) {
        logError(QLatin1String(kCannotWrite) + m_filePath);
        return false;
    }
    return true;
}

void ManagementPassword::removeFile()
{
    if (!m_folder)
        return;
    m_folder.reset(); // removes the folder with the file in it
}
