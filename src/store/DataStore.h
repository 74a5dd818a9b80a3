#pragma once

#include "platform/FileStamp.h"

#include <QDir>
#include <QHash>
#include <QString>

#include <memory>

// The three certificate texts that a status document may carry, decoded to PEM text.
struct CertificateSet
{
    QString rootCertificate;
    QString clientCertificate;
    QString privateKey;
};

// Owner of the service's folders: the machine-wide common folder, the account's application data
// folder and, under it, the per-user folder named by the current client ID.
class DataStore
{
public:
    // Created on first use. A folder that cannot be determined or made is an ERROR line.
    static DataStore* instance();

    QDir commonFolder() const { return m_commonFolder; }
    QDir applicationDataFolder() const { return m_appDataFolder; }
    QDir userFolder();
    void resetUserFolder();

    QString caCertificatePath();
    QString clientCertificatePath();
    QString clientKeyPath();
    // Whether the current user's three certificate files are there (none is empty).
    bool hasCertificates();
    QString scheduledUpdatePath();

    void saveCertificates(const CertificateSet& certificates);
    // The text of the scheduled update as stored (the update code parses it); false when there is no
    // such file.
    bool getLatestScheduledUpdate(QString& text);
    void deleteScheduledUpdate();

    void logToCommonFolder(const QString& appName);
    void logToUserFolder(const QString& appName);

private:
    // A certificate file whose text was last read back and found equal to `text`, with what one
    // look at the file's entry gave just before.
    struct VerifiedFile
    {
        QString text;
        platform::FileStamp stamp;
    };

    DataStore(const QDir& appDataFolder, const QDir& commonFolder);
    // Writes `text` to `path` unless the file holds it already.
    void saveCertificateFile(const QString& path, const QString& text, bool ownerOnly);

    QDir m_appDataFolder;
    std::unique_ptr<QDir> m_userFolder;
    QDir m_commonFolder;
    QHash<QString, VerifiedFile> m_verifiedFiles;
};
