#include "update/InstallerRequest.h"

#include "backend/BoundedReplyBody.h"
#include "backend/Update.h"
#include "diagnostics/Logger.h"
#include "platform/DetachedProcess.h"
#include "update/ClientVersion.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>

namespace {
const char* const kInstallerName = "installer";
const char* const kManifestSuffix = ".manifest";
const char* const kSignatureSuffix = ".manifest.sig";
const char* const kHttps = "https";

const char* const kNoTempDir = "InstallerResponse::sendHttpRequest - cannot create temp dir";
const char* const kCannotWrite = "InstallerResponse::sendHttpRequest - Could not write the installer to ";
const char* const kNotHttps =
    "InstallerRequest::sendHttpRequest - refusing a download URL that is not https: ";
const char* const kNoKey =
    "InstallerRequest::sendHttpRequest - no update public key configured, installers cannot be verified";
const char* const kNotNewer =
    "InstallerRequest::sendHttpRequest - refusing version \"%1\": not newer than the running version %2";
const char* const kManifestMissing =
    "InstallerRequest::on_manifestFinished - could not fetch the update manifest, network error ";
const char* const kSignatureMissing =
    "InstallerRequest::on_signatureFinished - could not fetch the manifest signature, network error ";
const char* const kSignatureRejected =
    "InstallerRequest::on_signatureFinished - manifest signature rejected: ";
const char* const kManifestMalformed = "InstallerRequest::on_signatureFinished - malformed update manifest: ";
const char* const kVersionMismatch =
    "InstallerRequest::on_signatureFinished - the manifest names version \"%1\", the offer \"%2\"";
const char* const kTooLarge =
    "InstallerRequest::on_httpReadyRead - the installer passes its signed size of %1 bytes";
const char* const kDeclaredTooLarge =
    "InstallerRequest::on_metaDataChanged - the installer declares %1 bytes, its signed size is %2";
const char* const kWriteFailed = "InstallerRequest::on_httpReadyRead - Could not write the installer to ";
const char* const kDownloadFailed =
    "InstallerRequest::on_httpDownloadFinished - download failed, network error ";
const char* const kWrongSize =
    "InstallerRequest::on_httpDownloadFinished - the installer is %1 bytes, its signed size is %2";
const char* const kWrongDigest =
    "InstallerRequest::on_httpDownloadFinished - the installer's SHA-512 digest differs from its manifest";
const char* const kVerified = "InstallerRequest::on_httpDownloadFinished - installer verified: ";
const char* const kStalled = "InstallerRequest::on_stalled - nothing received for %1 ms, download abandoned";
const char* const kHttpStatus = ", HTTP status ";

int httpStatus(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isSuccess(QNetworkReply::NetworkError error, int status)
{
    return error == QNetworkReply::NoError && status >= 200 && status <= 299;
}

QString outcomeOf(QNetworkReply* reply)
{
    return QString::number(reply->error()) + QLatin1String(kHttpStatus) + QString::number(httpStatus(reply));
}
} // namespace

InstallerRequest::InstallerRequest(const Update* update, const QByteArray& publicKeyHex)
    : m_manager(new QNetworkAccessManager(this)), m_update(update), m_stallTimer(new QTimer(this)),
      m_verifier(publicKeyHex)
{
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &InstallerRequest::on_stalled);
}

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
    const ClientVersion offered(m_update->latestClientVersion());
    if (!offered.isValid() || !offered.isNewerThan(ClientVersion::running())) {
        logError(QString::fromLatin1(kNotNewer).arg(m_update->latestClientVersion(),
                                                    ClientVersion::runningText()));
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

    m_reply = fetch(QUrl(m_url.toString() + QLatin1String(kManifestSuffix)));
    new BoundedReplyBody(m_reply, UpdateManifest::kMaxTextSize);
    connect(m_reply, &QNetworkReply::finished, this, &InstallerRequest::on_manifestFinished);
    return true;
}

QNetworkReply* InstallerRequest::fetch(const QUrl& url)
{
    // A plain GET: no credentials, the default TLS settings, redirects not followed.
    QNetworkReply* reply = m_manager->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::downloadProgress, this, &InstallerRequest::on_progress);
    m_stallTimer->start(m_stallLimitMs);
    return reply;
}

void InstallerRequest::on_progress()
{
    if (!m_abandoned)
        m_stallTimer->start(m_stallLimitMs);
}

void InstallerRequest::on_stalled()
{
    abandon(QString::fromLatin1(kStalled).arg(m_stallLimitMs));
}

void InstallerRequest::abandon(const QString& line)
{
    if (m_abandoned)
        return;
    m_abandoned = true;
    m_stallTimer->stop();
    logError(line);
    // The reply's finished signal, delivered from inside abort(), ends the request.
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

void InstallerRequest::on_manifestFinished()
{
    QNetworkReply* reply = m_reply;
    reply->deleteLater();
    BoundedReplyBody* body = BoundedReplyBody::of(reply);
    if (m_abandoned) {
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    if (!isSuccess(reply->error(), httpStatus(reply)) || !body->refusal().isEmpty()) {
        QString line = QLatin1String(kManifestMissing) + outcomeOf(reply);
        if (!body->refusal().isEmpty())
            line += QLatin1String(", ") + body->refusal();
        logError(line);
        fail(reply->error());
        return;
    }
    m_manifestText = body->body();

    m_reply = fetch(QUrl(m_url.toString() + QLatin1String(kSignatureSuffix)));
    new BoundedReplyBody(m_reply, SignatureVerifier::kSignatureSize);
    connect(m_reply, &QNetworkReply::finished, this, &InstallerRequest::on_signatureFinished);
}

void InstallerRequest::on_signatureFinished()
{
    QNetworkReply* reply = m_reply;
    reply->deleteLater();
    BoundedReplyBody* body = BoundedReplyBody::of(reply);
    if (m_abandoned) {
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    // A signature cut off for its length is a wrong signature, not a missing one; an error page is.
    const bool tooLong = !body->refusal().isEmpty() && isSuccess(QNetworkReply::NoError, httpStatus(reply));
    if (!tooLong && !isSuccess(reply->error(), httpStatus(reply))) {
        logError(QLatin1String(kSignatureMissing) + outcomeOf(reply));
        fail(reply->error());
        return;
    }
    QString reason;
    if (!m_verifier.verify(m_manifestText, tooLong ? QByteArray() : body->body(), &reason)) {
        logError(QLatin1String(kSignatureRejected) + reason);
        fail(QNetworkReply::NoError);
        return;
    }
    if (!UpdateManifest::parse(m_manifestText, m_manifest, &reason)) {
        logError(QLatin1String(kManifestMalformed) + reason);
        fail(QNetworkReply::NoError);
        return;
    }
    // The offered version was checked to be newer than the running one before anything was fetched.
    if (m_manifest.version() != m_update->latestClientVersion()) {
        logError(
            QString::fromLatin1(kVersionMismatch).arg(m_manifest.version(), m_update->latestClientVersion()));
        fail(QNetworkReply::NoError);
        return;
    }
    fetchInstaller();
}

void InstallerRequest::fetchInstaller()
{
    m_reply = fetch(m_url);
    m_reply->setReadBufferSize(kReadBufferSize);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &InstallerRequest::on_metaDataChanged);
    connect(m_reply, &QNetworkReply::readyRead, this, &InstallerRequest::on_httpReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &InstallerRequest::on_httpDownloadFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &InstallerRequest::on_error);
}

void InstallerRequest::on_metaDataChanged()
{
    bool known = false;
    const qlonglong declared = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && declared > m_manifest.size() && isSuccess(QNetworkReply::NoError, httpStatus(m_reply)))
        abandon(QString::fromLatin1(kDeclaredTooLarge).arg(declared).arg(m_manifest.size()));
}

void InstallerRequest::on_httpReadyRead()
{
    if (!m_outputFile || m_abandoned)
        return;
    // Never take in more than one byte past the signed size; what is there, not a buffer of all that
    // may still come.
    const QByteArray chunk =
        m_reply->read(qMin(m_reply->bytesAvailable(), m_manifest.size() + 1 - m_written));
    if (m_written + chunk.size() > m_manifest.size()) {
        abandon(QString::fromLatin1(kTooLarge).arg(m_manifest.size()));
        return;
    }
    if (m_outputFile->write(chunk) != chunk.size()) {
        abandon(QLatin1String(kWriteFailed) + m_outputFile->fileName());
        return;
    }
    m_written += chunk.size();
    m_digest.addData(chunk);
}

void InstallerRequest::on_error(QNetworkReply::NetworkError networkError)
{
    m_networkError = networkError;
}

void InstallerRequest::on_httpDownloadFinished()
{
    on_httpReadyRead(); // whatever arrived with the end of the reply
    m_stallTimer->stop();
    const int status = httpStatus(m_reply);
    m_reply->deleteLater();
    const bool flushed = m_outputFile->flush();
    m_outputFile->close();

    if (m_abandoned) {
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    if (!isSuccess(m_networkError, status) || !flushed) {
        logError(QLatin1String(kDownloadFailed) + QString::number(m_networkError) +
                 QLatin1String(kHttpStatus) + QString::number(status));
        fail(m_networkError);
        return;
    }
    if (m_written != m_manifest.size()) {
        logError(QString::fromLatin1(kWrongSize).arg(m_written).arg(m_manifest.size()));
        fail(QNetworkReply::NoError);
        return;
    }
    if (m_digest.result() != m_manifest.sha512()) {
        logError(QLatin1String(kWrongDigest));
        fail(QNetworkReply::NoError);
        return;
    }
    logInfo(QLatin1String(kVerified) + m_outputFile->fileName());
    emit sig_installerAvailable(m_outputFile->fileName());
}

void InstallerRequest::fail(QNetworkReply::NetworkError networkError)
{
    m_stallTimer->stop();
    m_reply = nullptr;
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
