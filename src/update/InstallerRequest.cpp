#include "update/InstallerRequest.h"

#include "backend/Update.h"
#include "diagnostics/Logger.h"
#include "platform/DetachedProcess.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTemporaryDir>

namespace {
const char* const kInstallerName = "installer";
const char* const kSignatureSuffix = ".sig";
const char* const kHttps = "https";
// The reply buffers at most this much before the body is written out, whatever the network speed.
const qint64 kReadBufferSize = 256 * 1024;

const char* const kNoTempDir = "InstallerResponse::sendHttpRequest - cannot create temp dir";
const char* const kCannotWrite = "InstallerResponse::sendHttpRequest - Could not write the installer to ";
const char* const kNotHttps =
    "InstallerRequest::sendHttpRequest - refusing a download URL that is not https: ";
const char* const kNoKey =
    "InstallerRequest::sendHttpRequest - no update public key configured, installers cannot be verified";
const char* const kWriteFailed = "InstallerRequest::on_httpReadyRead - Could not write the installer to ";
const char* const kDownloadFailed =
    "InstallerRequest::on_httpDownloadFinished - download failed, network error ";
const char* const kSignatureMissing =
    "InstallerRequest::on_signatureFinished - could not fetch the installer signature, network error ";
const char* const kSignatureRejected =
    "InstallerRequest::on_signatureFinished - installer signature rejected: ";
const char* const kVerified = "InstallerRequest::on_signatureFinished - installer signature verified: ";
const char* const kHttpStatus = ", HTTP status ";

int httpStatus(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isSuccess(QNetworkReply::NetworkError error, int status)
{
    return error == QNetworkReply::NoError && status >= 200 && status <= 299;
}
} // namespace

InstallerRequest::InstallerRequest(const Update* update, const QByteArray& publicKeyHex)
    : m_manager(new QNetworkAccessManager(this)), m_update(update), m_verifier(publicKeyHex)
{}

InstallerRequest::~InstallerRequest() = default;

bool InstallerRequest::sendHttpRequest()
{
    m_url = QUrl(m_update->downloadUrl());
    if (m_url.scheme() != QLatin1String(kHttps)) {
        logError(QLatin1String(kNotHttps) + m_update->downloadUrl());
        return false;
    }
    if (!m_verifier.hasKey()) {
        logError(QLatin1String(kNoKey));
        return false;
    }

    // Default naming: the application name (or "qt_temp") and six random characters.
    m_folder = std::make_unique<QTemporaryDir>();
    m_folder->setAutoRemove(false);
    if (!m_folder->isValid()) {
        logError(QLatin1String(kNoTempDir));
        return false;
    }
    const QString path = QDir::toNativeSeparators(m_folder->path()) + QDir::separator() +
                         QLatin1String(kInstallerName) + platform::executableSuffix();
    m_outputFile = std::make_unique<QFile>(path);
    if (!m_outputFile->open(QIODevice::ReadWrite)) {
        logError(QLatin1String(kCannotWrite) + path);
        m_outputFile.reset();
        m_folder->remove();
        return false;
    }

    m_reply = m_manager->get(QNetworkRequest(m_url));
    m_reply->setReadBufferSize(kReadBufferSize);
    connect(m_reply, &QNetworkReply::readyRead, this, &InstallerRequest::on_httpReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &InstallerRequest::on_httpDownloadFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &InstallerRequest::on_error);
    return true;
}

void InstallerRequest::on_httpReadyRead()
{
    if (!m_outputFile || m_writeFailed)
        return;
    const QByteArray chunk = m_reply->readAll();
    if (m_outputFile->write(chunk) != chunk.size()) {
        m_writeFailed = true;
        logError(QLatin1String(kWriteFailed) + m_outputFile->fileName());
        m_reply->abort();
    }
}

void InstallerRequest::on_error(QNetworkReply::NetworkError networkError)
{
    m_networkError = networkError;
}

void InstallerRequest::on_httpDownloadFinished()
{
    on_httpReadyRead(); // whatever arrived with the end of the reply
    const int status = httpStatus(m_reply);
    m_reply->deleteLater();
    const bool flushed = m_outputFile->flush();
    m_outputFile->close();

    if (m_writeFailed || !flushed) {
        fail(m_networkError);
        return;
    }
    if (!isSuccess(m_networkError, status)) {
        logError(QLatin1String(kDownloadFailed) + QString::number(m_networkError) +
                 QLatin1String(kHttpStatus) + QString::number(status));
        fail(m_networkError);
        return;
    }
    fetchSignature();
}

void InstallerRequest::fetchSignature()
{
    const QUrl signatureUrl(m_url.toString() + QLatin1String(kSignatureSuffix));
    m_signatureReply = m_manager->get(QNetworkRequest(signatureUrl));
    connect(m_signatureReply, &QNetworkReply::readyRead, this, &InstallerRequest::on_signatureReadyRead);
    connect(m_signatureReply, &QNetworkReply::finished, this, &InstallerRequest::on_signatureFinished);
}

void InstallerRequest::on_signatureReadyRead()
{
    // An error page is not kept, only passed through until its reply ends.
    if (m_signatureReply->error() != QNetworkReply::NoError) {
        m_signatureReply->readAll();
        return;
    }
    // A signature has a fixed, small size: never keep more than one byte beyond it.
    const qint64 room = SignatureVerifier::kSignatureSize + 1 - m_signature.size();
    if (room > 0)
        m_signature.append(m_signatureReply->read(room));
    if (m_signature.size() > SignatureVerifier::kSignatureSize && !m_signatureTooLong) {
        m_signatureTooLong = true;
        m_signatureReply->abort();
    }
}

void InstallerRequest::on_signatureFinished()
{
    if (!m_signatureTooLong)
        on_signatureReadyRead();
    const QNetworkReply::NetworkError error = m_signatureReply->error();
    const int status = httpStatus(m_signatureReply);
    m_signatureReply->deleteLater();

    // A reply cut off for its size still tells its status: an error page is a missing signature.
    if (!isSuccess(m_signatureTooLong ? QNetworkReply::NoError : error, status)) {
        logError(QLatin1String(kSignatureMissing) + QString::number(error) + QLatin1String(kHttpStatus) +
                 QString::number(status));
        fail(error);
        return;
    }
    QString reason;
    if (!m_verifier.verifyFile(m_outputFile->fileName(), m_signature, &reason)) {
        logError(QLatin1String(kSignatureRejected) + reason);
        fail(QNetworkReply::NoError);
        return;
    }
    logInfo(QLatin1String(kVerified) + m_outputFile->fileName());
    emit sig_installerAvailable(m_outputFile->fileName());
}

void InstallerRequest::fail(QNetworkReply::NetworkError networkError)
{
    discardInstaller();
    emit sig_RequestFailed(networkError);
}

void InstallerRequest::discardInstaller()
{
    if (m_outputFile) {
        m_outputFile->close();
        m_outputFile->remove();
    }
    if (m_folder)
        m_folder->remove();
}
