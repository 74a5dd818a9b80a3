#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

class HttpConnection;

// One HTTP request to the backend and the reply to it, carried by a kept-alive connection of
// BackendConnections. It ends exactly once with finished(): then status() and body() hold the reply,
// or error() says why there is none (the network error, or the HTTP error class of a 4xx/5xx status,
// as QNetworkReply names them). A reply body over the body limit is refused: the exchange ends with
// OperationCanceledError and refusal() says why.
class HttpExchange : public QObject
{
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    HttpExchange(const QByteArray& method, const QUrl& url, const Headers& headers, const QByteArray& body,
                 qint64 bodyLimit, QObject* parent = nullptr);
    ~HttpExchange() override;

    const QByteArray& method() const { return m_method; }
    const QUrl& url() const { return m_url; }
    qint64 bodyLimit() const { return m_bodyLimit; }
    // The request as it goes on the wire; empty when a header cannot be sent (see error()).
    QByteArray wireBytes() const;

    bool isRunning() const { return !m_finished; }
    int status() const { return m_status; }
    const QByteArray& body() const { return m_body; }
    QNetworkReply::NetworkError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    QString refusal() const { return m_refusal; }
    // The certificate problems that failed the TLS handshake, joined with "; ".
    QString certificateErrors() const { return m_certificateErrors; }

    // Ends a running exchange with OperationCanceledError; finished() is emitted before it returns.
    // The connection that carried it is closed.
    void abort();

    // For the connection that carries the exchange.
    void attach(HttpConnection* connection) { m_connection = connection; }
    void detach() { m_connection = nullptr; }
    void complete(int status, const QByteArray& body);
    void fail(QNetworkReply::NetworkError error, const QString& text);
    void refuse(const QString& reason);
    void setCertificateErrors(const QString& text) { m_certificateErrors = text; }

signals:
    void finished();

private:
    void finish();

    QByteArray m_method;
    QUrl m_url;
    Headers m_headers;
    QByteArray m_requestBody;
    qint64 m_bodyLimit;
    HttpConnection* m_connection = nullptr;
    bool m_finished = false;
    int m_status = 0;
    QByteArray m_body;
    QNetworkReply::NetworkError m_error = QNetworkReply::NoError;
    QString m_errorString;
    QString m_refusal;
    QString m_certificateErrors;
};
