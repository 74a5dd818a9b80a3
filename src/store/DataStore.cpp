#include "store/DataStore.h"

#include "backend/Update.h"
#include "diagnostics/DVException.h"
#include "diagnostics/Logger.h"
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
    // Every status document carries the certificates: a file that holds them already is left alone,
    // since rewriting it (truncating) makes the file system write it out again every second.
    const auto unchanged = [](const QString& path, const QString& text) {
        return QFile::exists(path) && readTextFile(path) == text;
    };
    if (!unchanged(caCertificatePath(), certificates.rootCertificate))
        writeTextFile(caCertificatePath(), certificates.rootCertificate);
    if (!unchanged(clientCertificatePath(), certificates.clientCertificate))
        writeTextFile(clientCertificatePath(), certificates.clientCertificate);
    if (!unchanged(clientKeyPath(), certificates.privateKey))
        writeTextFile(clientKeyPath(), certificates.privateKey, kOwnerOnlyFile);
}

bool DataStore::getLatestScheduledUpdate(Update& out)
{
    const QString path = scheduledUpdatePath();
    if (!QFile::exists(path)) {
        logInfo(QStringLiteral("DataStore::getLatestScheduledUpdate: no schedule update found"));
        return false;
    }
    return Update::tryParse(readTextFile(path), out);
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
