/*
 * Downloads an installer and announces it only after it has matched a signed manifest.
 * sendHttpRequest checks the offer and prepares the output file, then three transfers follow one
 * another, each started by the finished handler of the one before: manifest, signature, installer.
 * The signed manifest supplies the size and SHA-512 digest that the installer must have. One stall
 * timer and one current transfer, m_transfer, serve all three stages. Refusals before the first
 * transfer return false without a signal; later failures go through fail(), which deletes the
 * download and emits sig_RequestFailed.
 */
#include "update/InstallerRequest.h"

#include "backend/Update.h"
#include "log/Logger.h"
#include "net/HttpTransfer.h"
#include "platform/DetachedProcess.h"
#include "update/ClientVersion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

// Redirects are not followed, so a 302 counts as a failure even when the transfer reports no
// error. Callers pass NoError to test the status alone.
bool isSuccess(QNetworkReply::NetworkError error, int status)
{
    return error == QNetworkReply::NoError && status >= 200 && status <= 299;
}

QString outcomeOf(const HttpTransfer* transfer)
{
    return QString::number(transfer->error()) + QLatin1String(kHttpStatus) +
           QString::number(transfer->status());
}
} // namespace

namespace {
const char* const kLeftoverRemoved = "InstallerRequest: removed the left-over download folder ";
const char* const kLeftoverKept = "InstallerRequest: cannot remove the left-over download folder ";
} // namespace

// Download folders outlive their request because auto-removal is off, so old ones are collected
// here by name and age.
void InstallerRequest::removeLeftovers(const QDateTime& now)
{
    const QDir temp(QDir::tempPath());
    // Named as QTemporaryDir names them: the program's name, "-" and six characters.
    const QFileInfoList folders = temp.entryInfoList(
        {QCoreApplication::applicationName() + QStringLiteral("-??????")}, QDir::Dirs | QDir::NoSymLinks);
    for (const QFileInfo& folder : folders) {
        // The name pattern also matches the folder of a current download, so younger folders are
        // kept. One dated later than `now` gives a negative age and is kept too.
        if (folder.lastModified().secsTo(now) < kLeftoverAgeSeconds)
            continue;
        if (QDir(folder.absoluteFilePath()).removeRecursively())
            logDebug(QLatin1String(kLeftoverRemoved) + folder.absoluteFilePath());
        else
            logError(QLatin1String(kLeftoverKept) + folder.absoluteFilePath());
    }
}

// The update is read again when the signature has arrived, so it must still be alive then.
InstallerRequest::InstallerRequest(const Update* update, const QByteArray& publicKeyHex)
    : m_update(update), m_stallTimer(new QTimer(this)), m_verifier(publicKeyHex)
{
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &InstallerRequest::on_stalled);
}

// Defined here, where QTemporaryDir and QFile are complete types, as deleting them requires. It
// leaves the download folder on disk.
InstallerRequest::~InstallerRequest() = default;

// Returns true once the manifest transfer has been started; the outcome then arrives as a signal.
// One object serves one download, since m_written, m_digest and m_abandoned are not reset here.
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
    // An equal version is refused as well: 0.0.14 offered to a running 0.0.14 compares as 0.
    // Together with the version match in on_signatureFinished, this keeps a validly signed
    // manifest of an older release from being accepted.
    const ClientVersion offered(m_update->latestClientVersion());
    if (!offered.isValid() || !offered.isNewerThan(ClientVersion::running())) {
        logError(QString::fromLatin1(kNotNewer).arg(m_update->latestClientVersion(),
                                                    ClientVersion::runningText()));
        return false;
    }

    // Default naming: the application name (or "qt_temp") and six random characters.
    m_folder = std::make_unique<QTemporaryDir>();
    // The installer has to remain on disk after this object is gone, for whoever receives its
    // path. Failure paths therefore remove the folder explicitly.
    m_folder->setAutoRemove(false);
    if (!m_folder->isValid()) {
        logError(QLatin1String(kNoTempDir));
        return false;
    }
    const QString path = QDir::toNativeSeparators(m_folder->path()) + QDir::separator() +
                         QLatin1String(kInstallerName) + platform::executableSuffix();
    m_outputFile = std::make_unique<QFile>(path);
    // Opened before anything is fetched, so a file that cannot be created ends the request here
    // and not after a download.
    if (!m_outputFile->open(QIODevice::ReadWrite)) {
        logError(QLatin1String(kCannotWrite) + path);
        m_outputFile.reset();
        m_folder->remove();
        return false;
    }

    // The suffix goes onto the end of the whole URL text: "setup.exe" gives "setup.exe.manifest",
    // and a query string would have it after the query.
    HttpTransfer* manifest =
        fetch(QUrl(m_url.toString() + QLatin1String(kManifestSuffix)), UpdateManifest::kMaxTextSize);
    connect(manifest, &HttpTransfer::finished, this, &InstallerRequest::on_manifestFinished);
    manifest->start();
    return true;
}

// Prepares a transfer and makes it the current one; the caller connects its finished signal and
// then starts it. A negative bodyLimit sets no limit.
HttpTransfer* InstallerRequest::fetch(const QUrl& url, qint64 bodyLimit)
{
    // A plain GET: no credentials, the default TLS settings, redirects not followed.
    auto* transfer = new HttpTransfer(QByteArrayLiteral("GET"), url, {}, {}, this);
    if (bodyLimit >= 0)
        transfer->setBodyLimit(bodyLimit);
    // Any byte that arrives shows the download is alive.
    transfer->setArrivalHook([this] {
        if (!m_abandoned)
            m_stallTimer->start(m_stallLimitMs);
    });
    // Armed here as well as on arrival, so a server that never answers is also caught. The limit
    // applies to silence, not to the total time of a download.
    m_stallTimer->start(m_stallLimitMs);
    m_transfer = transfer;
    return transfer;
}

void InstallerRequest::on_stalled()
{
    abandon(QString::fromLatin1(kStalled).arg(m_stallLimitMs));
}

// Only the first call logs and aborts. The flag must be set before abort(), because the finished
// handler runs inside that call and reads it to tell an abandoned transfer from an ordinary one.
void InstallerRequest::abandon(const QString& line)
{
    if (m_abandoned)
        return;
    m_abandoned = true;
    m_stallTimer->stop();
    logError(line);
    // The transfer's finished signal, delivered from inside abort(), ends the request.
    if (m_transfer && m_transfer->isRunning())
        m_transfer->abort();
}

void InstallerRequest::on_manifestFinished()
{
    // Taken before fetch() replaces m_transfer. deleteLater is needed because this slot runs
    // during the transfer's own signal.
    HttpTransfer* transfer = m_transfer;
    transfer->deleteLater();
    // The cause has already been logged by abandon(), so only the clean-up and the signal remain.
    if (m_abandoned) {
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    if (!isSuccess(transfer->error(), transfer->status()) || !transfer->refusal().isEmpty()) {
        QString line = QLatin1String(kManifestMissing) + outcomeOf(transfer);
        if (!transfer->refusal().isEmpty())
            line += QLatin1String(", ") + transfer->refusal();
        logError(line);
        fail(transfer->error());
        return;
    }
    // Kept as the raw bytes received, since the signature is verified over exactly these. Nothing
    // is parsed from them yet.
    m_manifestText = transfer->body();

    HttpTransfer* signature =
        fetch(QUrl(m_url.toString() + QLatin1String(kSignatureSuffix)), SignatureVerifier::kSignatureSize);
    connect(signature, &HttpTransfer::finished, this, &InstallerRequest::on_signatureFinished);
    signature->start();
}

void InstallerRequest::on_signatureFinished()
{
    HttpTransfer* transfer = m_transfer;
    transfer->deleteLater();
    if (m_abandoned) {
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    // A signature cut off for its length is a wrong signature, not a missing one; an error page is.
    const bool tooLong =
        !transfer->refusal().isEmpty() && isSuccess(QNetworkReply::NoError, transfer->status());
    if (!tooLong && !isSuccess(transfer->error(), transfer->status())) {
        logError(QLatin1String(kSignatureMissing) + outcomeOf(transfer));
        fail(transfer->error());
        return;
    }
    QString reason;
    // Verification comes before parsing, so no field of the manifest is used until its signature
    // has been accepted.
    if (!m_verifier.verify(m_manifestText, tooLong ? QByteArray() : transfer->body(), &reason)) {
        logError(QLatin1String(kSignatureRejected) + reason);
        // The network did its part, so the signal carries NoError. Receivers must not read that
        // value as success.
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

// No fixed body limit is set, because the signed size is the limit: the head check applies it to
// the declared length and the body sink to the bytes that arrive. Each hook refuses by returning a
// non-empty text.
void InstallerRequest::fetchInstaller()
{
    HttpTransfer* installer = fetch(m_url, -1);
    installer->setHeadCheck(
        [this](int status, qint64 declared) { return checkInstallerHead(status, declared); });
    installer->setBodySink([this](const char* data, qint64 size) { return writeInstaller(data, size); });
    connect(installer, &HttpTransfer::finished, this, &InstallerRequest::on_httpDownloadFinished);
    installer->start();
}

QString InstallerRequest::checkInstallerHead(int status, qint64 declared) const
{
    // With a signed size of 1000, a 200 response declaring 1500 bytes is refused before its body
    // is stored. A 404 declaring 1500 passes here, so that it is later reported by its status and
    // not by its length.
    if (declared > m_manifest.size() && isSuccess(QNetworkReply::NoError, status))
        return QString::fromLatin1(kDeclaredTooLarge).arg(declared).arg(m_manifest.size());
    return QString();
}

QString InstallerRequest::writeInstaller(const char* data, qint64 size)
{
    // The body goes to disk in the pieces in which it arrives, never more than the signed size.
    if (m_written + size > m_manifest.size())
        return QString::fromLatin1(kTooLarge).arg(m_manifest.size());
    if (m_outputFile->write(data, size) != size)
        return QLatin1String(kWriteFailed) + m_outputFile->fileName();
    // The count and the digest advance only after a full write, so both describe the bytes handed
    // to the file.
    m_written += size;
    m_digest.addData(data, int(size));
    return QString();
}

void InstallerRequest::on_httpDownloadFinished()
{
    HttpTransfer* transfer = m_transfer;
    transfer->deleteLater();
    m_stallTimer->stop();
    // QFile buffers writes, so a full disk may show only at this flush. Closing comes before the
    // signal so that the receiver does not find the file still held open for writing.
    const bool flushed = m_outputFile->flush();
    m_outputFile->close();

    if (m_abandoned) {
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    // Tested before the transfer's error, because the refusal text from the head check or the body
    // sink gives the precise cause.
    if (!transfer->refusal().isEmpty()) {
        logError(transfer->refusal());
        fail(QNetworkReply::OperationCanceledError);
        return;
    }
    if (!isSuccess(transfer->error(), transfer->status()) || !flushed) {
        logError(QLatin1String(kDownloadFailed) + outcomeOf(transfer));
        fail(transfer->error());
        return;
    }
    // Catches a body that ended early, such as 900 of 1000 bytes; a longer one was already refused
    // while it arrived.
    if (m_written != m_manifest.size()) {
        logError(QString::fromLatin1(kWrongSize).arg(m_written).arg(m_manifest.size()));
        fail(QNetworkReply::NoError);
        return;
    }
    // The digest was built up piece by piece in writeInstaller, so the file need not be read back.
    if (m_digest.result() != m_manifest.sha512()) {
        logError(QLatin1String(kWrongDigest));
        fail(QNetworkReply::NoError);
        return;
    }
    logInfo(QLatin1String(kVerified) + m_outputFile->fileName());
    emit sig_installerAvailable(m_outputFile->fileName());
}

// Shared end of every failure after the start. The transfer is forgotten and the files are removed
// first, so receivers of the signal find no partial installer.
void InstallerRequest::fail(QNetworkReply::NetworkError networkError)
{
    m_stallTimer->stop();
    m_transfer = nullptr;
    discardInstaller();
    emit sig_RequestFailed(networkError);
}

// The file is closed before removal because Windows does not delete an open file. The folder needs
// this explicit remove() since auto-removal is off.
void InstallerRequest::discardInstaller()
{
    if (m_outputFile) {
        m_outputFile->close();
        m_outputFile->remove();
    }
    if (m_folder)
        m_folder->remove();
}
