#pragma once

#include "update/SignatureVerifier.h"
#include "update/UpdateManifest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class HttpTransfer;
class QFile;
class QTemporaryDir;
class QTimer;
class Update;

// Downloads the installer of an update into a fresh temporary folder and announces it only when it
// is the installer that the update's signed manifest names.
//
// First the manifest (the download URL plus ".manifest") and its detached signature (plus
// ".manifest.sig") are fetched; the signature must verify with the build's key and the manifest must
// name the offered version, which must be newer than the running one. Then the installer is streamed
// to disk as it arrives, stopped as soon as it passes the manifest's size, and checked against the
// manifest's size and SHA-512 digest. A download that receives nothing for the stall limit is
// abandoned. Every refusal logs one ERROR line, removes the temporary folder and ends in
// sig_RequestFailed.
class InstallerRequest : public QObject
{
    Q_OBJECT
public:
    static constexpr int kStallLimitMs = 60000;
    // Download folders older than this are left over (the updater removes the one it took).
    static constexpr qint64 kLeftoverAgeSeconds = 24 * 3600;

    // Removes the download folders that earlier runs left in the temporary folder, those older than
    // kLeftoverAgeSeconds before `now` (a download of this run is never that old).
    static void removeLeftovers(const QDateTime& now);

    // `update` is read by sendHttpRequest and when the manifest arrives, so it must outlive the
    // request. `publicKeyHex` is the key manifests must be signed with (the build's key unless a
    // caller gives another).
    explicit InstallerRequest(const Update* update,
                              const QByteArray& publicKeyHex = QByteArrayLiteral(DRAVIK_UPDATE_PUBKEY));
    ~InstallerRequest() override;

    // Starts the download. False on a refusal before any transfer (a download URL that is not https,
    // no public key, a version that is not newer than the running one) or a local failure (no
    // temporary folder or file): nothing is emitted then.
    bool sendHttpRequest();

    // For tests: how long a transfer may go without receiving a byte.
    void setStallLimitMs(int milliseconds) { m_stallLimitMs = milliseconds; }

signals:
    void sig_installerAvailable(QString path);
    void sig_RequestFailed(QNetworkReply::NetworkError networkError);

private slots:
    void on_httpDownloadFinished();
    void on_manifestFinished();
    void on_signatureFinished();
    void on_stalled();

private:
    // A plain GET of `url` whose body is collected up to `bodyLimit`, or, with -1, streamed into the
    // installer file.
    HttpTransfer* fetch(const QUrl& url, qint64 bodyLimit);
    void fetchInstaller();
    // The installer's head and body as they arrive; each returns the ERROR line that refuses them.
    QString checkInstallerHead(int status, qint64 declared) const;
    QString writeInstaller(const char* data, qint64 size);
    // Logs the reason, ends the transfer in flight and fails once it has finished.
    void abandon(const QString& line);
    void fail(QNetworkReply::NetworkError networkError);
    void discardInstaller();

    const Update* m_update;
    QTimer* m_stallTimer;
    int m_stallLimitMs = kStallLimitMs;
    QPointer<HttpTransfer> m_transfer; // the transfer in flight
    std::unique_ptr<QFile> m_outputFile;
    std::unique_ptr<QTemporaryDir> m_folder;
    SignatureVerifier m_verifier;
    QUrl m_url;
    QByteArray m_manifestText;
    UpdateManifest m_manifest;
    QCryptographicHash m_digest{QCryptographicHash::Sha512};
    qint64 m_written = 0;
    bool m_abandoned = false;
};
