/*
 * Holds one request and its outcome. A connection fetches the request as HTTP/1.1 text from
 * wireBytes() and ends the exchange through complete(), fail() or refuse(), while the caller can
 * end it with abort(). The first of these to arrive wins: it stores its result and calls finish(),
 * and later ones return on m_finished. Results are stored before finish() because receivers read
 * them during the signal.
 */
#include "backend/HttpExchange.h"

#include "backend/HttpConnection.h"

namespace {
// The error class of an HTTP error status, as QNetworkReply names them.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        break;
    }
    // Statuses not listed above fall back to their range: 502 gives UnknownServerError, 422 gives
    // UnknownContentError, and 302, like 200, gives NoError.
    if (status >= 500)
        return QNetworkReply::UnknownServerError;
    if (status >= 400)
        return QNetworkReply::UnknownContentError;
    return QNetworkReply::NoError;
}

// Header names and values go on the wire as they are: one with a line break or a NUL would end the
// header early and let its text become a header or a request of its own.
bool isSafeHeaderText(const QByteArray& text)
{
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

bool isSafeHeaderName(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and caught by the first test;
        // where it is unsigned, the last test catches them. Either way only printable ASCII
        // without space and colon passes.
        if (c <= ' ' || c == ':' || c >= 127)
            return false;
    }
    return true;
}
} // namespace

HttpExchange::HttpExchange(const QByteArray& method, const QUrl& url, const Headers& headers,
                           const QByteArray& body, qint64 bodyLimit, QObject* parent)
    : QObject(parent), m_method(method), m_url(url), m_headers(headers), m_requestBody(body),
      m_bodyLimit(bodyLimit)
{}

// An unfinished exchange that is destroyed emits no finished().
HttpExchange::~HttpExchange()
{
    // A connection still carrying the exchange cannot tell its reply from the next one's any more.
    if (m_connection)
        m_connection->dropExchange(this);
}

QByteArray HttpExchange::wireBytes() const
{
    // Fully encoded URL parts are plain ASCII, so toLatin1() loses nothing.
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    // The request line needs a target even when the URL stops after the host.
    if (target.isEmpty())
        target = QByteArrayLiteral("/");
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl returns an IPv6 host without its brackets, but the Host header needs them to keep the
    // address apart from the port: "::1" becomes "[::1]".
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = m_url.scheme() == QLatin1String("https") ? 443 : 80;
    // An https URL with port 8443 gets ":8443" appended; one with 443 or no port leaves the host
    // bare.
    if (m_url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(m_url.port());

    QByteArray out;
    out.reserve(256 + m_requestBody.size());
    out += m_method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& header : m_headers) {
        // One bad header voids the whole request; writeRequest() takes the empty result as the
        // refusal.
        if (!isSafeHeaderName(header.first) || !isSafeHeaderText(header.second))
            return QByteArray();
        out += header.first + ": " + header.second + "\r\n";
    }
    // A POST or PUT without a body still declares length 0, which tells the server that nothing
    // follows. A GET without a body sends no length.
    if (!m_requestBody.isEmpty() || m_method == "POST" || m_method == "PUT")
        out += "Content-Length: " + QByteArray::number(m_requestBody.size()) + "\r\n";
    out += "\r\n";
    out += m_requestBody;
    return out;
}

void HttpExchange::abort()
{
    if (m_finished)
        return;
    // An exchange still waiting for a connection has none to drop; BackendConnections discards it
    // when it next walks over its waiting list.
    if (m_connection)
        m_connection->dropExchange(this);
    m_connection = nullptr;
    m_error = QNetworkReply::OperationCanceledError;
    m_errorString = QStringLiteral("Operation canceled");
    finish();
}

void HttpExchange::complete(int status, const QByteArray& body)
{
    if (m_finished)
        return;
    m_status = status;
    m_body = body;
    // An error status keeps its body: a 404 ends with ContentNotFoundError, the text "server
    // replied: HTTP status 404" and whatever body came with it.
    m_error = errorOfStatus(status);
    if (m_error != QNetworkReply::NoError)
        m_errorString = QStringLiteral("server replied: HTTP status ") + QString::number(status);
    finish();
}

void HttpExchange::fail(QNetworkReply::NetworkError error, const QString& text)
{
    if (m_finished)
        return;
    m_error = error;
    m_errorString = text;
    finish();
}

void HttpExchange::refuse(const QString& reason)
{
    if (m_finished)
        return;
    // The error code and text are the same as after abort(), so m_refusal is what tells the two
    // apart.
    m_refusal = reason;
    m_error = QNetworkReply::OperationCanceledError;
    m_errorString = QStringLiteral("Operation canceled");
    finish();
}

void HttpExchange::finish()
{
    // Set before the signal, so a receiver that calls abort() gets an immediate return and no
    // second finished().
    m_finished = true;
    m_connection = nullptr;
    emit finished();
}
