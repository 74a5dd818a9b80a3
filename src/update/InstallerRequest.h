#pragma once

#include "update/SignatureVerifier.h"

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkAccessManager;
class QTemporaryDir;
class Update;

// Downloads the installer of an update into a fresh temporary folder, streaming the body to disk
// as it arrives, then fetches the detached signature (the download URL plus ".sig") and announces
// the installer only when the signature verifies. Anything else ends in sig_RequestFailed, and the
// installer file is removed.
class InstallerRequest : public QObject
{
    Q_OBJECT
public:
    // `update` is read once, by sendHttpRequest. `publicKeyHex` is the key installers must be signed
    // with (the build's key unless a caller gives another).
    explicit InstallerRequest(const Update* update,
                              const QByteArray& publicKeyHex = QByteArrayLiteral(DRAVIK_UPDATE_PUBKEY));
    ~InstallerRequest() override;

    // Starts the download. False on a local failure (no temporary folder or file, a download URL
    // that is not https, no public key): nothing is emitted then.
    bool sendHttpRequest();

signals:
    void sig_installerAvailable(QString path);
    void sig_RequestFailed(QNetworkReply::NetworkError networkError);

private slots:
    void on_httpReadyRead();
    void on_httpDownloadFinished();
    void on_error(QNetworkReply::NetworkError networkError);
    void on_signatureReadyRead();
    void on_signatureFinished();

private:
    void fetchSignature();
    void fail(QNetworkReply::NetworkError networkError);
    void discardInstaller();

    QNetworkAccessManager* m_manager;
    const Update* m_update;
    QNetworkReply* m_reply = nullptr;
    std::unique_ptr<QFile> m_outputFile;
    std::unique_ptr<QTemporaryDir> m_folder;
    SignatureVerifier m_verifier;
    QUrl m_url;
    QNetworkReply::NetworkError m_networkError = QNetworkReply::NoError;
    bool m_writeFailed = false;
    QNetworkReply* m_signatureReply = nullptr;
    QByteArray m_signature;
    bool m_signatureTooLong = false;
};
