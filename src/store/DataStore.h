#pragma once

#include <QDir>
#include <QString>

#include <memory>

class Update;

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
    QString scheduledUpdatePath();

    void saveCertificates(const CertificateSet& certificates);
    bool getLatestScheduledUpdate(Update& out);
    void deleteScheduledUpdate();

    void logToCommonFolder(const QString& appName);
    void logToUserFolder(const QString& appName);

private:
    DataStore(const QDir& appDataFolder, const QDir& commonFolder);

    QDir m_appDataFolder;
    std::unique_ptr<QDir> m_userFolder;
    QDir m_commonFolder;
};
