/*
 * Makes, loads and removes the file that carries the management password to openvpn. The three
 * ways to obtain a password each begin with removeFile(), so that at most one of m_kept and
 * m_folder is in force afterwards. Those two decide what a later removal deletes: the single file
 * at the caller's path, or the temporary folder with its contents.
 */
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

// A kept file outlives the object: it belongs to the tunnel, which may outlive the service.
ManagementPassword::~ManagementPassword()
{
    if (!m_kept)
        removeFile();
}

namespace {
QByteArray freshPassword()
{
    // The 24 bytes are filled as six 32-bit words, so the length must stay a multiple of four or
    // the last bytes would be left uninitialized. In hex they give 48 characters, none of which
    // can break the one-line file format.
    QByteArray random(kPasswordBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()),
                                          kPasswordBytes / int(sizeof(quint32)));
    return random.toHex();
}

bool writeOwnerOnly(const QString& path, const QByteArray& password)
{
    QFile file(path);
    // NewOnly fails on a path that already exists, so no foreign file is written into. The mode is
    // narrowed while the file is still empty; the password follows only if that worked.
    bool written =
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.setPermissions(kOwnerOnlyFile);
    written = written && file.write(password + '\n') == password.size() + 1;
    file.close();
    return written;
}
} // namespace

bool ManagementPassword::createKept(const QString& filePath)
{
    removeFile();
    m_password = freshPassword();
    m_filePath = filePath;
    // Set before the write, so that a partly written file is still deleted by removeFile() or the
    // destructor.
    m_kept = true;
    // A leftover file would make the NewOnly open fail.
    QFile::remove(filePath);
    if (!writeOwnerOnly(filePath, m_password)) {
        logError(QLatin1String(kCannotWrite) + filePath);
        return false;
    }
    return true;
}

bool ManagementPassword::load(const QString& filePath)
{
    removeFile();
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Reads at most 96 bytes, twice the length of a password made here; trimming takes off the
    // line feed written after it.
    m_password = file.read(kPasswordBytes * 4).trimmed();
    m_filePath = filePath;
    m_kept = true;
    return !m_password.isEmpty();
}

bool ManagementPassword::create()
{
    removeFile();
    m_password = freshPassword();

    // mkdtemp makes the folder 0700 already; the explicit mode keeps it so under any umask.
    m_folder = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QLatin1String(kFolderTemplate)));
    if (!m_folder->isValid() || !QFile::setPermissions(m_folder->path(), kOwnerOnlyFolder)) {
        logError(QLatin1String(kCannotWrite) + m_folder->path());
        m_folder.reset();
        return false;
    }
    m_filePath = m_folder->filePath(QLatin1String(kFileName));
    if (!writeOwnerOnly(m_filePath, m_password)) {
        logError(QLatin1String(kCannotWrite) + m_filePath);
        return false;
    }
    return true;
}

void ManagementPassword::removeFile()
{
    if (m_kept) {
        QFile::remove(m_filePath);
        // A second call must not delete a file that has since been put at the same path.
        m_kept = false;
        return;
    }
    if (!m_folder)
        return;
    m_folder.reset(); // removes the folder with the file in it
}
