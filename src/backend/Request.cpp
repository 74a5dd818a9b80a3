/*
 * Sends a call to the backend and turns its ending into a success or failure signal. Headers and
 * JSON values are gathered first; send() gives them to a new HttpTransfer, and on_RequestBack()
 * passes the reply to the Response or works out the failure reason. Two clocks run meanwhile:
 * m_timer only reports a slow reply, while the transfer's own limit aborts it. Headers and body
 * values are kept after a send, so the next one uses them again.
 */
#include "backend/Request.h"

#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "state/LocalStateHolder.h"

#include <QTimer>

namespace {
const char* const kApiVersion = "1";
const char* const kTimedOut = "Request: timed out.";
const char* const kAborted = "Request: aborted a transfer still running %1 ms after its send.";
const char* const kRefusedBody = "Request: refused the reply: ";

QByteArray verbOf(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get:
        return QByteArrayLiteral("GET");
    case HttpMethod::Post:
        return QByteArrayLiteral("POST");
    case HttpMethod::Put:
        return QByteArrayLiteral("PUT");
    }
    return QByteArrayLiteral("GET");
}
} // namespace

Request::Request(HttpMethod method, const QString& endpoint)
    : m_url(backendBaseUrl() + QStringLiteral("/api/v") + QLatin1String(kApiVersion) + QStringLiteral("/") +
                endpoint,
            QUrl::TolerantMode),
      m_timer(new QTimer(this)), m_method(method)
{
    m_encodedUrl = m_url.toEncoded();
    // Redirects are not followed: a 3xx reply is a failure.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Request::on_timeOut);
}

Request::~Request()
{
    // Transfers still running go with the request (they are its children); their endings are of no
    // interest any more.
    for (HttpTransfer* transfer : findChildren<HttpTransfer*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Disconnected first, so nothing emitted during the deletion reaches on_RequestBack().
        // Left to the QObject destructor, the transfers would go only after this class's own
        // members were destroyed.
        disconnect(transfer, nullptr, this, nullptr);
        delete transfer;
    }
}

QByteArray Request::header(const char* name) const
{
    // Gives a null array for a header that is not set, an empty one for a header set to nothing.
    for (const auto& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

void Request::setHeader(const QString& name, const QString& value)
{
    QByteArray bytes = value.toUtf8();
    if (bytes.isNull())
        bytes = QByteArray(""); // sent empty, and told apart from a header that is not set
    const QByteArray key = name.toUtf8();
    for (auto& header : m_headers) {
        // Replaces the value in place, so a name appears once whatever its case, in the spelling
        // first used.
        if (header.first.compare(key, Qt::CaseInsensitive) == 0) {
            header.second = bytes;
            return;
        }
    }
    m_headers.append({key, bytes});
}

void Request::setCredentials(int userId, const QString& password, int clientId)
{
    setHeader(QStringLiteral("x-dv-user-id"), QString::number(userId));
    setHeader(QStringLiteral("x-dv-password"), password);
    setHeader(QStringLiteral("x-dv-client-id"), QString::number(clientId));
}

void Request::addCredentialHeaders()
{
    const LocalStateHolder* holder = LocalStateHolder::instance();
    // The values are copied into the headers now; a later change in the holder needs another call
    // to reach this request.
    setCredentials(holder->userId(), holder->encodedPassword(), holder->clientId());
}

void Request::setBodyValue(const char* key, const QString& value)
{
    // Without any value there is no body and no content-type header. The first value sets that
    // header, replacing one set earlier.
    if (!m_body) {
        m_body = std::make_unique<JsonBody>();
        setHeader(QStringLiteral("content-type"), QStringLiteral("application/json"));
    }
    m_body->setString(key, value);
}

void Request::send()
{
    m_bodyBytes = QByteArray();
    if (m_body)
        m_body->serialize(m_bodyBytes);
    // Starting a running timer restarts it, so with overlapping sends it measures from the latest.
    m_timer->start(m_timeoutMs);

    auto* transfer = new HttpTransfer(verbOf(m_method), m_url, m_headers, m_bodyBytes, this);
    transfer->setEncodedUrl(m_encodedUrl);
    transfer->setBodyLimit(kBodyLimit);
    // Connected before start(), so an ending during that call is not missed. The captured pointer
    // tells on_RequestBack() which transfer ended when several are in flight.
    connect(transfer, &HttpTransfer::finished, this, [this, transfer] { on_RequestBack(transfer); });
    m_transfer = transfer;
    ++m_inFlight;

    // A transfer that hangs is not left running: after the limit it is aborted, which finishes it
    // with OperationCanceledError through on_RequestBack.
    const int limit = m_transferLimitMs;
    transfer->setTimeLimit(limit, [transfer, limit] {
        logError(QString::fromLatin1(kAborted).arg(limit));
        transfer->abort();
    });
    transfer->start();
}

Response* Request::response()
{
    // Made on first use and kept by the request; later replies are processed by the same object.
    if (!m_response)
        m_response.reset(createResponse());
    return m_response.get();
}

Response* Request::createResponse()
{
    return new Response();
}

void Request::on_timeOut()
{
    // Only reports: the transfer keeps running and may still succeed after sig_Timeout().
    if (m_transfer && m_transfer->isRunning()) {
        logError(QLatin1String(kTimedOut));
        emit sig_Timeout();
    }
}

void Request::on_RequestBack(HttpTransfer* transfer)
{
    if (m_timer->isActive())
        m_timer->stop();
    --m_inFlight;
    // Released once the signals below have been delivered.
    transfer->deleteLater();

    if (!transfer->refusal().isEmpty())
        logError(QLatin1String(kRefusedBody) + transfer->refusal());
    const QNetworkReply::NetworkError error = transfer->error();
    const int status = transfer->status();
    if (error == QNetworkReply::NoError) {
        Response* r = response();
        // A reply that process() rejects falls through to the failure path, although the transfer
        // itself had no error.
        if (r->process(status, transfer->body())) {
            emit sig_RequestSucceeded(r);
            return;
        }
    }
    // The order picks the most telling reason: an HTTP status before a refusal, and a refusal
    // before the general error text. In this first case sig_RequestFailed() carries NoError, so
    // only m_failureReason shows what went wrong; it is set before the signal for that use.
    if (error == QNetworkReply::NoError)
        m_failureReason = QStringLiteral("unusable reply, HTTP status ") + QString::number(status);
    else if (status >= 400)
        m_failureReason = QStringLiteral("HTTP status ") + QString::number(status);
    else if (!transfer->refusal().isEmpty())
        m_failureReason = transfer->refusal();
    else
        m_failureReason = transfer->errorString();
    emit sig_RequestFailed(error);
}
