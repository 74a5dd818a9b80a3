#include "backend/Request.h"

#include "backend/BackendConfig.h"
#include "backend/BoundedReplyBody.h"
#include "diagnostics/Logger.h"
#include "state/LocalStateHolder.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslError>
#include <QThread>
#include <QTimer>

namespace {
const char* const kApiVersion = "1";
const char* const kTimedOut = "Request: timed out.";
const char* const kCertificateErrors = "dvCertificateErrors";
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

// Every request of a thread goes through one manager, so that they share its kept-alive connections
// to the backend and their TLS sessions: a poll every second costs no new TLS handshake. The main
// thread's manager goes with the application object.
QNetworkAccessManager* sharedManager()
{
    thread_local QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager();
        QCoreApplication* app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread())
            manager->setParent(app);
    }
    return manager;
}
} // namespace

Request::Request(HttpMethod method, const QString& endpoint)
    : m_request(QUrl(backendBaseUrl() + QStringLiteral("/api/v") + QLatin1String(kApiVersion) +
                         QStringLiteral("/") + endpoint,
                     QUrl::TolerantMode)),
      m_timer(new QTimer(this)), m_method(method)
{
    // Redirects are not followed: a 3xx reply is a failure.
    m_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Request::on_timeOut);
}

Request::~Request()
{
    // Replies still running go with the request (they are its children); their endings are of no
    // interest any more.
    for (QNetworkReply* reply : findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly)) {
        disconnect(reply, nullptr, this, nullptr);
        delete reply;
    }
}

void Request::setHeader(const QString& name, const QString& value)
{
    QByteArray bytes = value.toUtf8();
    if (bytes.isNull())
        bytes = QByteArray(""); // a null value would remove the header instead of sending it empty
    m_request.setRawHeader(name.toUtf8(), bytes);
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
    setCredentials(holder->userId(), holder->encodedPassword(), holder->clientId());
}

void Request::setBodyValue(const char* key, const QString& value)
{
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
    m_timer->start(m_timeoutMs);

    QNetworkReply* reply = nullptr;
    if (m_method == HttpMethod::Get && m_bodyBytes.isEmpty()) {
        // A GET carries nothing, so it goes without an upload device: with one, the network layer
        // sets up a forwarder to its own thread and a chain of signals for the empty upload on every
        // send (about a tenth of a status poll's work).
        reply = sharedManager()->sendCustomRequest(m_request, verbOf(m_method));
        reply->setParent(this);
    } else {
        // The upload device belongs to its reply: an earlier reply may still be reading its own
        // device when the next send starts, and both go when the reply is released.
        auto* device = new QBuffer();
        device->setData(m_bodyBytes);
        device->open(QIODevice::ReadOnly);
        reply = sharedManager()->sendCustomRequest(m_request, verbOf(m_method), device);
        reply->setParent(this);
        device->setParent(reply);
    }
    new BoundedReplyBody(reply, kBodyLimit);
    // Certificate problems are kept with their reply for failureReason().
    connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& error : errors)
            texts.append(error.errorString());
        reply->setProperty(kCertificateErrors, texts.join(QStringLiteral("; ")));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { on_RequestBack(reply); });
    m_reply = reply;
    ++m_inFlight;

    // A transfer that hangs is not left running: after the limit it is aborted, which finishes it
    // with OperationCanceledError through on_RequestBack. The watch goes with its reply.
    auto* watch = new QTimer(reply);
    watch->setSingleShot(true);
    const int limit = m_transferLimitMs;
    connect(watch, &QTimer::timeout, reply, [reply, limit] {
        if (!reply->isRunning())
            return;
        logError(QString::fromLatin1(kAborted).arg(limit));
        reply->abort();
    });
    watch->start(limit);
}

Response* Request::response()
{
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
    if (m_reply && m_reply->isRunning()) {
        logError(QLatin1String(kTimedOut));
        emit sig_Timeout();
    }
}

void Request::on_RequestBack(QNetworkReply* reply)
{
    if (m_timer->isActive())
        m_timer->stop();
    --m_inFlight;
    // Released once the signals below have been delivered, with its upload device.
    reply->deleteLater();

    BoundedReplyBody* body = BoundedReplyBody::of(reply);
    if (body && !body->refusal().isEmpty())
        logError(QLatin1String(kRefusedBody) + body->refusal());
    if (reply->error() == QNetworkReply::NoError) {
        Response* r = response();
        if (body ? r->process(reply, body->body()) : r->process(reply)) {
            emit sig_RequestSucceeded(r);
            return;
        }
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError)
        m_failureReason = QStringLiteral("unusable reply, HTTP status ") + QString::number(status);
    else if (status != 0)
        m_failureReason = QStringLiteral("HTTP status ") + QString::number(status);
    else
        m_failureReason = reply->errorString();
    const QString certificate = reply->property(kCertificateErrors).toString();
    if (!certificate.isEmpty())
        m_failureReason += QStringLiteral(": ") + certificate;
    emit sig_RequestFailed(reply->error());
}
