#pragma once

#include "backend/Response.h"
#include "net/HttpTransfer.h"
#include "net/JsonBody.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QTimer;

enum class HttpMethod
{
    Get = 0,
    Post = 1,
    Put = 2,
};

// One call of the backend's versioned API (base URL + "/api/v1/" + endpoint). The object is made
// once and sent again and again: headers persist between sends and one response object serves
// every reply. Each send ends in exactly one of sig_RequestSucceeded or sig_RequestFailed; a send
// whose reply is late also reports sig_Timeout, and one still running after the transfer limit is
// aborted and fails with OperationCanceledError. So is a reply whose body is longer than the body
// limit (or declares so): backend documents are a few KiB. Sends go out through the calling thread's
// CurlMulti, on its kept-alive connections.
class Request : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 7500;
    static constexpr int kTransferLimitMs = 30000;
    static constexpr qint64 kBodyLimit = 1024 * 1024;

    Request(HttpMethod method, const QString& endpoint);
    ~Request() override;

    void setHeader(const QString& name, const QString& value);
    void setCredentials(int userId, const QString& password, int clientId);
    // The credentials of the current LocalStateHolder; one must exist.
    void addCredentialHeaders();
    void setBodyValue(const char* key, const QString& value);

    void send();
    Response* response();

    QUrl url() const { return m_url; }
    // The headers set so far, in the order they were first set.
    const HttpTransfer::Headers& headers() const { return m_headers; }
    // The value of the header `name` (case-insensitive); null when it is not set.
    QByteArray header(const char* name) const;
    // Sends whose reply has not come back yet.
    int transfersInFlight() const { return m_inFlight; }
    // Why the last failed send failed: the network or TLS error text, or the HTTP status.
    QString failureReason() const { return m_failureReason; }

    // For tests: the time-out line (7500 ms) and the limit after which a transfer is aborted (30 s).
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    void setTransferLimitMs(int ms) { m_transferLimitMs = ms; }

signals:
    void sig_RequestSucceeded(Response* response);
    void sig_RequestFailed(QNetworkReply::NetworkError error);
    void sig_Timeout();

protected:
    virtual Response* createResponse();

private slots:
    void on_timeOut();
    void on_RequestBack(HttpTransfer* transfer);

private:
    QUrl m_url;
    QByteArray m_encodedUrl; // m_url as sent, encoded once
    HttpTransfer::Headers m_headers;
    QPointer<HttpTransfer> m_transfer;
    QTimer* m_timer;
    std::unique_ptr<JsonBody> m_body;
    QByteArray m_bodyBytes;
    std::unique_ptr<Response> m_response;
    int m_timeoutMs = kTimeoutMs;
    int m_transferLimitMs = kTransferLimitMs;
    HttpMethod m_method;
    int m_inFlight = 0;
    QString m_failureReason;
};
