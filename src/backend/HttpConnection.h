#pragma once

#include "backend/HttpResponseParser.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QUrl>

#include <optional>

class HttpExchange;
class QTimer;

// One kept-alive HTTP/1.1 connection (TLS for https) to one host of the backend. It carries one
// exchange at a time: writes the request once the connection is up, reads the reply through
// HttpResponseParser as it arrives and ends the exchange with it. After a reply that leaves the
// connection usable it reports idle() and waits for the next exchange; an idle connection that sees
// no exchange for kIdleMs is closed. A connection that fails or is closed by the peer reports
// closed() once and is of no further use.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIdleMs = 60000;

    // Connects to the host of `url`; `resumeTicket` resumes an earlier TLS session.
    HttpConnection(const QUrl& url, const QByteArray& resumeTicket, QObject* parent = nullptr);
    ~HttpConnection() override;

    // "https://host:port" of a URL: connections are shared by requests with the same key.
    static QString keyOf(const QUrl& url);
    QString key() const { return m_key; }

    // Usable for a new exchange right now.
    bool isIdle() const;
    // Has carried at least one whole exchange (so a failure before any reply byte may be the peer
    // closing an idle connection just as a request went out).
    bool wasReused() const { return m_completed > 0; }

    // Starts carrying `exchange`; the connection must be idle or new.
    void start(HttpExchange* exchange);
    // The exchange ends or goes without its reply: the connection cannot be used any more.
    void dropExchange(HttpExchange* exchange);

signals:
    void idle(HttpConnection* connection);
    // The connection is closed. `unanswered` is an exchange that it was carrying and that saw no byte
    // of its reply on a reused connection: the owner may send it again on a new connection.
    void closed(HttpConnection* connection, HttpExchange* unanswered);
    void sessionTicket(const QString& key, const QByteArray& ticket);

private slots:
    void on_ready();
    void on_readyRead();
    void on_errorOccurred(QAbstractSocket::SocketError error);
    void on_disconnected();
    void on_sslErrors(const QList<QSslError>& errors);

private:
    void writeRequest();
    void finishExchange();
    void failExchange(QNetworkReply::NetworkError error, const QString& text);
    void close(HttpExchange* unanswered = nullptr);

    QString m_key;
    QUrl m_url;
    bool m_tls;
    QSslSocket* m_socket;
    QTimer* m_idleTimer;
    std::optional<HttpResponseParser> m_parser; // for the current exchange, with its body limit
    HttpExchange* m_exchange = nullptr;
    bool m_ready = false; // connected (and encrypted, for TLS)
    bool m_closed = false;
    bool m_replyStarted = false; // a byte of the current exchange's reply has arrived
    int m_completed = 0;
    QString m_certificateErrors;
    QByteArray m_readBuffer;
};
