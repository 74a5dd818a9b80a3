/*
 * Takes one socket from connecting through a series of exchanges to its close. start() attaches an
 * exchange with a fresh parser, the request goes out at once or from on_ready(), and
 * on_readyRead() feeds the parser until the reply completes or fails. The exchange is detached and
 * m_exchange cleared before a result is reported to it, because its receivers may start new work
 * from inside that call. Once set, m_closed stays set, and the error and disconnect slots return
 * on it.
 */
#include "backend/HttpConnection.h"

#include "backend/HttpExchange.h"

#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>

namespace {
constexpr int kReadChunk = 16 * 1024;
const char* const kHandshakeFailed = "SSL handshake failed";
const char* const kUnsafeHeader =
    "a request header holds a line break or a character not allowed in its name";

QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    // Three TLS errors share one reply error, and a socket error without a case here becomes
    // UnknownNetworkError.
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::TemporaryError:
        return QNetworkReply::TemporaryNetworkFailureError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}
} // namespace

HttpConnection::HttpConnection(const QUrl& url, const QByteArray& resumeTicket, QObject* parent)
    : QObject(parent), m_key(keyOf(url)), m_url(url), m_tls(url.scheme() == QLatin1String("https")),
      m_socket(new QSslSocket(this)), m_idleTimer(new QTimer(this))
{
    // The timer runs between exchanges: finishExchange() starts it, start() and close() stop it.
    m_idleTimer->setSingleShot(true);
    m_idleTimer->setInterval(kIdleMs);
    connect(m_idleTimer, &QTimer::timeout, this, [this] { close(); });

    if (m_tls) {
        // Starting from the process default brings in the certificates added by
        // applyBackendDevelopmentSettings(), provided that ran before this connection was made.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // A new connection resumes the TLS session of an earlier one where the backend allows it.
        configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        if (!resumeTicket.isEmpty())
            configuration.setSessionTicket(resumeTicket);
        m_socket->setSslConfiguration(configuration);
        // With TLS, connected() comes before the handshake, so encrypted() is the signal that
        // marks the connection ready.
        connect(m_socket, &QSslSocket::encrypted, this, &HttpConnection::on_ready);
        connect(m_socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                &HttpConnection::on_sslErrors);
        // In TLS 1.3 the server sends tickets after the handshake, possibly several, so they are
        // collected here and not in on_ready().
        connect(m_socket, &QSslSocket::newSessionTicketReceived, this, [this] {
            const QByteArray ticket = m_socket->sslConfiguration().sessionTicket();
            if (!ticket.isEmpty())
                emit sessionTicket(m_key, ticket);
        });
    } else {
        connect(m_socket, &QSslSocket::connected, this, &HttpConnection::on_ready);
    }
    connect(m_socket, &QSslSocket::readyRead, this, &HttpConnection::on_readyRead);
    connect(m_socket, &QSslSocket::errorOccurred, this, &HttpConnection::on_errorOccurred);
    connect(m_socket, &QSslSocket::disconnected, this, &HttpConnection::on_disconnected);

    // This is the same default port rule as in keyOf(), so the key names the endpoint the socket
    // really connects to.
    const quint16 port = quint16(url.port(m_tls ? 443 : 80));
    if (m_tls)
        m_socket->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

HttpConnection::~HttpConnection()
{
    // Without this the exchange could later call dropExchange() on a deleted connection.
    if (m_exchange)
        m_exchange->detach();
}

QString HttpConnection::keyOf(const QUrl& url)
{
    // With the default port filled in, an https URL without a port and one with an explicit 443
    // get the same key. Path and query play no part.
    const bool tls = url.scheme() == QLatin1String("https");
    return url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':') +
           QString::number(url.port(tls ? 443 : 80));
}

bool HttpConnection::isIdle() const
{
    // False while the connection is still being set up, so send() does not pick it for a second
    // exchange.
    return m_ready && !m_closed && !m_exchange;
}

void HttpConnection::start(HttpExchange* exchange)
{
    // A timer left running could close the connection in the middle of the request.
    m_idleTimer->stop();
    m_exchange = exchange;
    exchange->attach(this);
    // The body limit belongs to the exchange, so a parser is not carried over to the next one.
    m_parser.emplace(exchange->bodyLimit());
    // A HEAD reply may declare a length but has no body; without this hint the parser would wait
    // for bytes that do not come.
    m_parser->reset(exchange->method() == "HEAD");
    m_replyStarted = false;
    if (m_ready)
        writeRequest();
}

void HttpConnection::dropExchange(HttpExchange* exchange)
{
    // A late call for an exchange that is no longer the current one must not close the connection
    // under its successor.
    if (exchange != m_exchange)
        return;
    // Cleared before close(), which then reports no unanswered exchange, so the dropped one is not
    // sent again.
    m_exchange = nullptr;
    close();
}

void HttpConnection::on_ready()
{
    m_ready = true;
    if (m_exchange)
        writeRequest();
    else
        emit idle(this);
}

void HttpConnection::writeRequest()
{
    const QByteArray bytes = m_exchange->wireBytes();
    // A valid request has at least its request line, so empty bytes mean that wireBytes() rejected
    // a header.
    if (bytes.isEmpty()) {
        failExchange(QNetworkReply::ProtocolInvalidOperationError, QLatin1String(kUnsafeHeader));
        return;
    }
    m_socket->write(bytes);
}

void HttpConnection::on_readyRead()
{
    if (m_readBuffer.size() != kReadChunk)
        m_readBuffer.resize(kReadChunk);
    // finishExchange() can close the connection or let a receiver start the next exchange, so both
    // states are looked at afresh on each pass.
    while (!m_closed && m_socket->bytesAvailable() > 0) {
        const qint64 got = m_socket->read(m_readBuffer.data(), kReadChunk);
        if (got <= 0)
            break;
        if (!m_exchange) {
            // Nothing was asked: what came is not a reply this connection can place.
            close();
            return;
        }
        // From the first byte on, a lost connection fails the exchange instead of offering it for
        // a resend.
        m_replyStarted = true;
        const qint64 used = m_parser->feed(m_readBuffer.constData(), got);
        switch (m_parser->state()) {
        case HttpResponseParser::State::Failed:
            // A reply over the size limit ends through refuse(), which records the reason
            // separately. The connection is closed first, because receivers of finished() may send
            // a new request and must not get this connection.
            if (m_parser->refusedForSize()) {
                HttpExchange* exchange = m_exchange;
                m_exchange = nullptr;
                exchange->detach();
                close();
                exchange->refuse(m_parser->failure());
            } else {
                failExchange(QNetworkReply::ProtocolFailure, m_parser->failure());
            }
            return;
        case HttpResponseParser::State::Complete:
            // If 500 bytes were read and the reply ended at byte 480, used is 480 and 20 bytes are
            // left over.
            if (used < got) {
                // Bytes past the end of the reply, which no request asked for: the reply stands, but
                // the connection cannot tell the next reply from them.
                close();
                // The connection is already closed here, so this ends the exchange without
                // reporting idle().
                finishExchange();
                return;
            }
            finishExchange();
            break;
        default:
            break;
        }
    }
}

void HttpConnection::finishExchange()
{
    HttpExchange* exchange = m_exchange;
    m_exchange = nullptr;
    exchange->detach();
    ++m_completed;
    // Closing before complete() keeps a request sent by the exchange's receivers off a connection
    // that the reply has ended.
    if (!m_parser->keepAlive())
        close();
    // Status and body are copied out and the parser reset before complete(), because a receiver
    // may call start(), which puts a new parser into m_parser. A reset after the call would
    // destroy that one.
    const int status = m_parser->status();
    const QByteArray body = m_parser->body();
    m_parser.reset();
    exchange->complete(status, body);
    // The exchange's receivers may have started the next one on this connection already.
    if (!m_closed && !m_exchange) {
        m_idleTimer->start();
        emit idle(this);
    }
}

void HttpConnection::failExchange(QNetworkReply::NetworkError error, const QString& text)
{
    HttpExchange* exchange = m_exchange;
    m_exchange = nullptr;
    // The connection leaves the owner's list before the receivers hear of the failure, so a retry
    // made by them finds a free place.
    close();
    if (!exchange)
        return;
    exchange->detach();
    // Handed over before fail(), whose finished() signal is where receivers look at the outcome.
    if (!m_certificateErrors.isEmpty())
        exchange->setCertificateErrors(m_certificateErrors);
    exchange->fail(error, text);
}

void HttpConnection::on_errorOccurred(QAbstractSocket::SocketError error)
{
    if (m_closed)
        return;
    if (!m_exchange) {
        close();
        return;
    }
    // The socket reports the peer's close as an error, but it can be the regular end of a reply,
    // so on_disconnected() decides. The disconnected() signal that follows finds m_closed set.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        on_disconnected();
        return;
    }
    const QString text = error == QAbstractSocket::SslHandshakeFailedError ? QLatin1String(kHandshakeFailed)
                                                                           : m_socket->errorString();
    failExchange(networkErrorOf(error), text);
}

void HttpConnection::on_disconnected()
{
    if (m_closed)
        return;
    if (!m_exchange) {
        close();
        return;
    }
    // With three replies completed and no byte of the fourth, the exchange goes back to the owner
    // for a resend. A first exchange on a new connection fails instead.
    if (wasReused() && !m_replyStarted) {
        // The peer closed a kept-alive connection as the request went out; it saw no reply.
        HttpExchange* exchange = m_exchange;
        m_exchange = nullptr;
        exchange->detach();
        close(exchange);
        return;
    }
    // Tells the parser that no more bytes will come, which can complete a reply that declared no
    // length.
    m_parser->finishAtClose();
    if (m_parser->state() == HttpResponseParser::State::Complete) {
        // A body framed by the connection's end: finishExchange closes the connection.
        finishExchange();
        return;
    }
    // The reply was cut short: the parser's reason is used if it has one, otherwise the socket's.
    failExchange(QNetworkReply::RemoteHostClosedError, m_parser->state() == HttpResponseParser::State::Failed
                                                           ? m_parser->failure()
                                                           : m_socket->errorString());
}

void HttpConnection::on_sslErrors(const QList<QSslError>& errors)
{
    // The errors are recorded but not ignored, so QSslSocket breaks off the handshake;
    // failExchange() then passes these texts to the exchange.
    QStringList texts;
    for (const QSslError& error : errors)
        texts.append(error.errorString());
    m_certificateErrors = texts.join(QStringLiteral("; "));
}

void HttpConnection::close(HttpExchange* unanswered)
{
    const bool wasClosed = m_closed;
    // Set before abort(), which can emit disconnected() from inside the call; on_disconnected()
    // then returns at once.
    m_closed = true;
    m_idleTimer->stop();
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    // A repeated close without an unanswered exchange emits nothing, so the owner does not remove
    // and delete the connection twice.
    if (!wasClosed || unanswered)
        emit closed(this, unanswered);
}
