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

bool DataStore::hasCertificates()
{
    for (const QString& path : {caCertificatePath(), clientCertificatePath(), clientKeyPath()}) {
        if (QFileInfo(path).size() <= 0)
            return false;
    }
    return true;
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
    // read back once is not read again while one look at its entry finds it unchanged: one stat a
    // poll instead of opening and reading it.
    const platform::FileStamp stamp = platform::fileStamp(path);
    if (stamp.exists) {
        const auto known = m_verifiedFiles.constFind(path);
        if (known != m_verifiedFiles.constEnd() && known->stamp == stamp && known->text == text)
            return;
        if (readTextFile(path) == text) {
            m_verifiedFiles.insert(path, {text, stamp});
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
        logDebug(QStringLiteral("DataStore::getLatestScheduledUpdate: no schedule update found"));
        return false;
    }
    text = readTextFile(path);
    return true;
}

void DataStore::deleteScheduledUpdate()
{
    const QString path = scheduledUpdatePath();
    if (!QFile::exists(path)) {
        logDebug(QStringLiteral(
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
