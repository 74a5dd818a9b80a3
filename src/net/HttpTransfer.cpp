/*
 * Runs one HTTPS request on a libcurl easy handle and turns the outcome into a status, a body and
 * a Qt network error. start() checks the headers, sets up the handle and gives it to a CurlMulti.
 * During the transfer curl calls the static callbacks, which find the object through their last
 * argument and note a refusal or a trust error in it. complete() then reads the handle, releases
 * it, picks the error from what the callbacks left and ends in finish(), which emits the signal.
 */
#include "net/HttpTransfer.h"

#include "net/CurlMulti.h"
#include "net/TrustStore.h"

#include <QTimer>
#include <QTimerEvent>

#include <cstring>

namespace {
const char* const kUnsafeHeader =
    "a request header holds a line break or a character not allowed in its name";
const char* const kNotStarted = "the transfer could not be started";
const char* const kCanceled = "Operation canceled";
const char* const kDeclared = "the reply declares %1 bytes, over the limit of %2";
const char* const kTooLong = "the reply body passed the limit of %1 bytes";
const char* const kHttpStatus = "server replied: HTTP status ";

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
        // Where char is signed, bytes from 128 up are negative and fail the first test; where it
        // is unsigned, the last test catches them. Either way only 33 to 126 pass, without the
        // colon and the semicolon, which curl would read as the end of the name.
        if (c <= ' ' || c == ':' || c == ';' || c >= 127)
            return false;
    }
    return true;
}

bool hasHeader(const HttpTransfer::Headers& headers, const char* name)
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QNetworkReply::NetworkError errorOfCurl(CURLcode code, long osErrno)
{
    switch (code) {
    case CURLE_OK:
        return QNetworkReply::NoError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ECONNREFUSED)
            return QNetworkReply::ConnectionRefusedError;
        if (osErrno == ETIMEDOUT)
            return QNetworkReply::TimeoutError;
        return QNetworkReply::UnknownNetworkError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return QNetworkReply::RemoteHostClosedError;
    // A reply that is not HTTP/1.x (curl names it an unsupported protocol), or not well formed.
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return QNetworkReply::ProtocolFailure;
    case CURLE_URL_MALFORMAT:
        return QNetworkReply::ProtocolUnknownError;
    // curl reports a write error when a callback takes fewer bytes than it was given, which is how
    // onHeader() and onWrite() stop a refused reply.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
        return QNetworkReply::OperationCanceledError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}
} // namespace

HttpTransfer::HttpTransfer(const QByteArray& method, const QUrl& url, const Headers& headers,
                           const QByteArray& body, QObject* parent)
    : QObject(parent), m_method(method), m_url(url), m_headers(headers), m_requestBody(body)
{
    m_errorBuffer[0] = '\0';
}

HttpTransfer::~HttpTransfer()
{
    release();
}

// Exact codes are tried first, then the class: 404 gives ContentNotFoundError, while 502 falls
// through to UnknownServerError and 422 to UnknownContentError. A 3xx status is no error, so a
// redirect ends as an ordinary reply.
QNetworkReply::NetworkError HttpTransfer::errorOfStatus(int status)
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
    if (status >= 500)
        return QNetworkReply::UnknownServerError;
    if (status >= 400)
        return QNetworkReply::UnknownContentError;
    return QNetworkReply::NoError;
}

void HttpTransfer::start(CurlMulti* multi)
{
    if (m_started)
        return;
    // Set before anything can fail, so a transfer that waits for its delayed failure counts as
    // running and can still be aborted.
    m_started = true;
    if (m_limitMs > 0 && m_onLimit)
        m_limitTimer.start(m_limitMs, this);
    for (const auto& header : qAsConst(m_headers)) {
        if (!isSafeHeaderName(header.first) || !isSafeHeaderText(header.second)) {
            failLater(QNetworkReply::ProtocolInvalidOperationError, QLatin1String(kUnsafeHeader));
            return;
        }
    }
    if (!multi)
        multi = CurlMulti::forThisThread();
    if (!prepare(multi) || !multi->add(this, m_easy)) {
        // m_multi is still null here, so release() cleans the handle up instead of removing it
        // from a multi that did not take it.
        release();
        failLater(QNetworkReply::UnknownNetworkError, QLatin1String(kNotStarted));
        return;
    }
    m_multi = multi;
}

bool HttpTransfer::prepare(CurlMulti* multi)
{
    m_easy = multi->takeEasy();
    if (!m_easy)
        return false;
    CURL* e = m_easy;
    if (m_urlBytes.isEmpty())
        m_urlBytes = m_url.toEncoded();
    curl_easy_setopt(e, CURLOPT_URL, m_urlBytes.constData());
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(kConnectTimeoutMs));
    // The certificates to verify against come whole from the thread's TrustStore, in the callback;
    // curl reads no CA file of its own and keeps no store of its own.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &HttpTransfer::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (m_method == "GET" && m_requestBody.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // The bytes stay with this object until the transfer has ended.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_requestBody.size()));
        // With the size set beforehand, curl takes the bytes by count, and a NUL in the body does
        // not cut it short. This option also makes the request a POST; for another method, such as
        // PUT or a GET with a body, only the method word is replaced.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_requestBody.constData());
        if (m_method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_method.constData());
    }

    // An empty value goes as "name;" (curl drops a header given as "name:"); the headers that curl
    // adds of its own accord are removed unless the request has them.
    for (const auto& header : qAsConst(m_headers)) {
        const QByteArray line =
            header.second.isEmpty() ? header.first + ';' : header.first + ": " + header.second;
        m_headerList = curl_slist_append(m_headerList, line.constData());
    }
    for (const char* own : {"Accept", "Content-Type", "Expect"}) {
        if (!hasHeader(m_headers, own))
            m_headerList = curl_slist_append(m_headerList, (QByteArray(own) + ':').constData());
    }
    // curl keeps the pointer, not a copy, so the list has to live until release() has taken the
    // handle out of use.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);
    return true;
}

// Ends the transfer from the event loop, so that finished() is not emitted inside start(). The
// timer is bound to this object and dies with it. The test of m_finished covers an abort() that
// came in between, which would otherwise be followed by a second finished().
void HttpTransfer::failLater(QNetworkReply::NetworkError error, const QString& text)
{
    QTimer::singleShot(0, this, [this, error, text] {
        if (m_finished)
            return;
        m_error = error;
        m_errorString = text;
        finish();
    });
}

void HttpTransfer::abort()
{
    if (!isRunning())
        return;
    release();
    m_error = QNetworkReply::OperationCanceledError;
    m_errorString = QLatin1String(kCanceled);
    finish();
}

void HttpTransfer::complete(CURLcode result)
{
    long status = 0;
    long osErrno = 0;
    // Both values are read from the handle, so this has to happen before release() gives it away.
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &osErrno);
    release();
    m_status = int(status);
    // A refusal is looked at first, because stopping a callback makes curl report a failure of its
    // own that would hide the real reason. The part of the body collected so far is dropped, while
    // the status stays readable.
    if (!m_refusal.isEmpty()) {
        m_error = QNetworkReply::OperationCanceledError;
        m_errorString = QLatin1String(kCanceled);
        m_body.clear();
    } else if (result == CURLE_OK) {
        m_error = errorOfStatus(m_status);
        if (m_error != QNetworkReply::NoError)
            m_errorString = QLatin1String(kHttpStatus) + QString::number(m_status);
    } else {
        m_error = errorOfCurl(result, osErrno);
        // The trust store's text goes first, then what curl wrote into the buffer, then curl's
        // general text for the code when the buffer is empty.
        if (!m_trustError.isEmpty())
            m_errorString = m_trustError;
        else
            m_errorString = QString::fromUtf8(m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(result));
        // curl's text does not always say what the system said (no route, refused, ...).
        if (osErrno != 0) {
            const QString system = QString::fromLocal8Bit(std::strerror(int(osErrno)));
            if (!m_errorString.contains(system))
                m_errorString += QStringLiteral(" (") + system + QLatin1Char(')');
        }
    }
    finish();
}

void HttpTransfer::dropFromMulti()
{
    release();
    m_error = QNetworkReply::OperationCanceledError;
    m_errorString = QLatin1String(kCanceled);
    // Ended as finish() ends a transfer, without the signal: the limit's timer goes now, while the
    // thread's event loop that holds it still exists.
    m_limitTimer.stop();
    m_finished = true;
}

// Can be called again without harm, since whatever is freed is set to null. The handle leaves the
// multi before it is handed back, and the header list is freed after that because the handle
// points to it. If the multi has been destroyed, the QPointer is null and the handle is cleaned up
// here.
void HttpTransfer::release()
{
    if (m_easy) {
        if (m_multi) {
            m_multi->remove(this, m_easy);
            m_multi->giveBackEasy(m_easy);
        } else {
            curl_easy_cleanup(m_easy);
        }
        m_easy = nullptr;
    }
    m_multi = nullptr;
    if (m_headerList) {
        curl_slist_free_all(m_headerList);
        m_headerList = nullptr;
    }
}

void HttpTransfer::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_limitTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // The timer would go on firing at each interval; stopping it first makes the limit a single
    // call. The hook comes last because it may end the transfer.
    m_limitTimer.stop();
    if (isRunning())
        m_onLimit();
}

void HttpTransfer::finish()
{
    m_limitTimer.stop();
    m_finished = true;
    // Emitted as the last step, since directly connected slots run inside it and read the final
    // state.
    emit finished();
}

size_t HttpTransfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t length = size * count;
    if (t->m_arrival)
        t->m_arrival();
    // Only the end of a head matters: the blank line after the headers.
    if (!(length == 2 && data[0] == '\r' && data[1] == '\n') && !(length == 1 && data[0] == '\n'))
        return length;
    long status = 0;
    curl_easy_getinfo(t->m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return length; // an interim reply; the final one follows
    // Stays at -1 when the reply declares no length; that passes the limit test, and onWrite()
    // then counts the body as it comes. With a limit of 1000, a declared length of 1500 is refused
    // here, before the body, and the head check is not asked.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (t->m_bodyLimit >= 0 && declared > t->m_bodyLimit)
        t->m_refusal = QString::fromLatin1(kDeclared).arg(qint64(declared)).arg(t->m_bodyLimit);
    else if (t->m_headCheck)
        t->m_refusal = t->m_headCheck(int(status), qint64(declared));
    return t->m_refusal.isEmpty() ? length : 0;
}

size_t HttpTransfer::onWrite(char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t length = size * count;
    if (t->m_arrival)
        t->m_arrival();
    if (!t->m_refusal.isEmpty())
        return 0;
    // With a sink nothing is collected, and the pieces are not counted against the limit.
    // Otherwise a piece is weighed whole before it is added: with a limit of 1000, 900 bytes held
    // and 200 new ones make 1100, so the reply is refused and none of the piece is kept.
    if (t->m_sink) {
        t->m_refusal = t->m_sink(data, qint64(length));
    } else if (t->m_bodyLimit >= 0 && t->m_body.size() + qint64(length) > t->m_bodyLimit) {
        t->m_refusal = QString::fromLatin1(kTooLong).arg(t->m_bodyLimit);
    } else {
        t->m_body.append(data, int(length));
    }
    return t->m_refusal.isEmpty() ? length : 0;
}

// curl calls this while it sets up a TLS connection. On failure the reason stays in m_trustError,
// and the code returned is one that errorOfCurl() maps to SslHandshakeFailedError; complete() then
// shows that reason in place of curl's text.
CURLcode HttpTransfer::onSslContext(CURL*, void* sslContext, void* self)
{
    auto* t = static_cast<HttpTransfer*>(self);
    return TrustStore::installInto(sslContext, t->m_trustError) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
