#include "store/DataStore.h"

#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "platform/SystemFolders.h"
#include "state/LocalStateHolder.h"
#include "store/TextFiles.h"

#include <QFile>
#include <QFileInfo>

namespace {
const char* const kProductFolder = "Dravik";
const char* const kCaFile = "ca.crt";
const char* const kClientCertFile = "client.crt";
const char* const kClientKeyFile = "client.key";
const char* const kUpdateFile = "client.update";
const char* const kNoUpdate = "NO UPDATE";

const QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

const char* const kFolderNotCreated = "DataStore: could not create the folder ";

// The product's folder inside a system folder. A system folder that cannot be determined or a
// product folder that cannot be made is reported as an ERROR line, never an abort: the service still
// runs and serves its client; what it would have written there is lost, each write failing alone.
// `fallback` stands in for a system folder that cannot be determined.
QString productFolder(bool (*query)(QString&), const QString& fallback)
{
    QString base;
    if (!query(base)) {
        logError(DVIONotFoundException("DataStore", base.toUtf8()).message());
        base = fallback;
    }
    const QString path = QDir::cleanPath(base + QDir::separator() + QLatin1String(kProductFolder));
    if (!QDir(path).exists() && !QDir().mkpath(path))
        logError(QLatin1String(kFolderNotCreated) + path);
    return path;
}
} // namespace

DataStore* DataStore::instance()
{
    static DataStore* store = nullptr;
    if (!store) {
        const QString common = productFolder(&platform::commonAppDataFolder, QDir::tempPath());
        // Without an account folder, per-user data goes beside the common data.
        const QString appData =
            productFolder(&platform::roamingAppDataFolder, QFileInfo(common).absolutePath());
        store = new DataStore(QDir(appData), QDir(common));
    }
    return store;
}

DataStore::DataStore(const QDir& appDataFolder, const QDir& commonFolder)
    : m_appDataFolder(appDataFolder), m_commonFolder(commonFolder)
{}

QDir DataStore::userFolder()
{
    if (!m_userFolder) {
        const int clientId = LocalStateHolder::instance()->clientId();
        const QString path = m_appDataFolder.filePath(QString::number(clientId));
        if (!QDir(path).exists() && !QDir().mkpath(path))
            logError(QLatin1String(kFolderNotCreated) + path);
        // The per-user folder holds the user's private key: owner only.
        QFile::setPermissions(path, kOwnerOnlyFolder);
        m_userFolder = std::make_unique<QDir>(path);
    }
    return *m_userFolder;
}

void DataStore::resetUserFolder()
{
    m_userFolder.reset();
}

QString DataStore::caCertificatePath()
{
    return userFolder().filePath(QLatin1String(kCaFile));
}

QString DataStore::clientCertificatePath()
{
    return userFolder().filePath(QLatin1String(kClientCertFile));
}

QString DataStore::clientKeyPath()
{
    return userFolder().filePath(QLatin1String(kClientKeyFile));
}

QString DataStore::scheduledUpdatePath()
{
    return userFolder().filePath(QLatin1String(kUpdateFile));
}

void DataStore::saveCertificates(const CertificateSet& certificates)
{
    saveCertificateFile(caCertificatePath(), certificates.rootCertificate, false);
    saveCertificateFile(clientCertificatePath(), certificates.clientCertificate, false);
    saveCertificateFile(clientKeyPath(), certificates.privateKey, true);
}

void DataStore::saveCertificateFile(const QString& path, const QString& text, bool ownerOnly)
{
    // Every status document carries the certificates: a file that holds them already is left alone,
    // since rewriting it (truncating) makes the file system write it out again every second. A file
    // read back once is not read again while its size and modification time stay as they were: two
    // stats a poll instead of opening and reading it. (Qt's file times would cost more than the read:
    // each goes through the local time zone, and that through a stat of the zone file.)
    const std::filesystem::path file = QFile::encodeName(path).toStdString();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) {
        const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, error);
        const auto known = m_verifiedFiles.constFind(path);
        if (!error && known != m_verifiedFiles.constEnd() && known->text == text && known->size == size &&
            known->modified == modified)
            return;
        if (readTextFile(path) == text) {
            if (!error)
                m_verifiedFiles.insert(path, {text, size, modified});
            return;
        }
    }
    // Only a later read proves what a write left there.
    m_verifiedFiles.remove(path);
    if (ownerOnly)
        writeTextFile(path, text, kOwnerOnlyFile);
    else
        writeTextFile(path, text);
}

bool DataStore::getLatestScheduledUpdate(QString& text)
{
    const QString path = scheduledUpdatePath();
    if (!QFile::exists(path)) {
        logInfo(QStringLiteral("DataStore::getLatestScheduledUpdate: no schedule update found"));
        return false;
    }
    text = readTextFile(path);
    return true;
}

void DataStore::deleteScheduledUpdate()
{
    const QString path = scheduledUpdatePath();
    if (!QFile::exists(path)) {
        logInfo(QStringLiteral(
            "DataStore::deleteScheduledUpdate: no schedule update found. Can't delete update."));
        return;
    }
    writeTextFile(path, QLatin1String(kNoUpdate));
}

void DataStore::logToCommonFolder(const QString& appName)
{
    Logger::instance()->startLogging(m_commonFolder, appName);
}

void DataStore::logToUserFolder(const QString& appName)
{
    Logger::instance()->startLogging(userFolder(), appName);
}
