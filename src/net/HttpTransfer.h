#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <functional>

class CurlMulti;

// One HTTPS request and its reply, carried by libcurl on a thread's CurlMulti. It ends exactly once
// with finished(): then status() and body() hold the reply, or error() says why there is none (the
// network or TLS error, or the HTTP error class of a 4xx/5xx status, as QNetworkReply names them) and
// errorString() the text of it.
//
// The request goes on the wire with the method, the target, Host, the given headers and, with a body,
// Content-Length: curl's own Accept, Content-Type and Expect headers are left out unless given.
// Header names and values with a line break, a NUL or (names) a blank or colon are not sent: the
// transfer fails with ProtocolInvalidOperationError. Only https is spoken, over HTTP/1.1; redirects
// are not followed; a connection (TCP and TLS) must be up within kConnectTimeoutMs. Proxies come
// from the environment as curl reads them (https_proxy, no_proxy, ...).
//
// The reply body is collected up to a limit, or handed to a sink as it arrives; a reply over the
// limit (declared, or as it arrives) or one that the sink or the head check refuses ends with
// OperationCanceledError, and refusal() says why.
class HttpTransfer : public QObject
{
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    // Takes the next piece of the body; returns why the reply is refused, or an empty text.
    using BodySink = std::function<QString(const char* data, qint64 size)>;
    // Looks at a final reply's status and declared length (-1: none) before its body.
    using HeadCheck = std::function<QString(int status, qint64 declaredLength)>;

    static constexpr int kConnectTimeoutMs = 3000;

    HttpTransfer(const QByteArray& method, const QUrl& url, const Headers& headers = {},
                 const QByteArray& body = {}, QObject* parent = nullptr);
    ~HttpTransfer() override;

    // The URL as it goes out, for a caller that sends to one URL again and again and keeps it encoded
    // (`url` encoded as QUrl::toEncoded does); by default the transfer encodes it when it starts.
    void setEncodedUrl(const QByteArray& encoded) { m_urlBytes = encoded; }
    // Collect at most `limit` bytes of body (default: no limit).
    void setBodyLimit(qint64 limit) { m_bodyLimit = limit; }
    void setHeadCheck(HeadCheck check) { m_headCheck = std::move(check); }
    // The body goes to `sink` instead of body().
    void setBodySink(BodySink sink) { m_sink = std::move(sink); }
    // Called whenever bytes of the reply arrive (e.g. to watch for a stalled download). It must not
    // start, abort or destroy transfers.
    void setArrivalHook(std::function<void()> hook) { m_arrival = std::move(hook); }
    // Calls `onLimit` when the transfer still runs `ms` after start() (to abort it, say). The watch
    // ends with the transfer.
    void setTimeLimit(int ms, std::function<void()> onLimit)
    {
        m_limitMs = ms;
        m_onLimit = std::move(onLimit);
    }

    // Starts the transfer on `multi`, by default the calling thread's. A transfer that cannot start
    // finishes from the event loop, never inside this call.
    void start(CurlMulti* multi = nullptr);
    // Ends a running transfer with OperationCanceledError; finished() is emitted before it returns.
    void abort();

    const QByteArray& method() const { return m_method; }
    const QUrl& url() const { return m_url; }
    bool isRunning() const { return m_started && !m_finished; }
    bool isFinished() const { return m_finished; }
    int status() const { return m_status; }
    const QByteArray& body() const { return m_body; }
    QNetworkReply::NetworkError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    QString refusal() const { return m_refusal; }

    // The QNetworkReply error class of an HTTP status (NoError below 400).
    static QNetworkReply::NetworkError errorOfStatus(int status);

signals:
    void finished();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    friend class CurlMulti;

    bool prepare(CurlMulti* multi);
    void failLater(QNetworkReply::NetworkError error, const QString& text);
    // For CurlMulti: curl is done with the transfer.
    void complete(CURLcode result);
    // For CurlMulti: the multi goes away under a running transfer.
    void dropFromMulti();
    void release();
    void finish();
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static CURLcode onSslContext(CURL* easy, void* sslContext, void* self);

    QByteArray m_method;
    QUrl m_url;
    Headers m_headers;
    QByteArray m_requestBody;
    QByteArray m_urlBytes;
    qint64 m_bodyLimit = -1;
    HeadCheck m_headCheck;
    BodySink m_sink;
    std::function<void()> m_arrival;
    int m_limitMs = 0;
    std::function<void()> m_onLimit;
    QBasicTimer m_limitTimer;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    QPointer<CurlMulti> m_multi;
    char m_errorBuffer[CURL_ERROR_SIZE];
    bool m_started = false;
    bool m_finished = false;
    int m_status = 0;
    QByteArray m_body;
    QNetworkReply::NetworkError m_error = QNetworkReply::NoError;
    QString m_errorString;
    QString m_refusal;
    QString m_trustError;
};
