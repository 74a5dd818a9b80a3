#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

class HttpConnection;
class HttpExchange;

// The kept-alive connections of one thread to the backend's hosts. An exchange goes out on an idle
// connection to its host, else on a new one while the host has fewer than kConnectionsPerHost, else
// it waits for one to come free. A poll every second so costs no connection set-up and no TLS
// handshake; a new connection resumes the TLS session of an earlier one where the backend allows it.
class BackendConnections : public QObject
{
    Q_OBJECT
public:
    static constexpr int kConnectionsPerHost = 4;

    // The instance of the calling thread; the main thread's goes with the application object.
    static BackendConnections* forThisThread();

    // Starts `exchange`; it ends with its finished() signal. An exchange destroyed or aborted before
    // it went out is forgotten.
    void send(HttpExchange* exchange);

    // Open connections, for tests.
    int connectionCount() const { return m_connections.size(); }

private:
    void startOnNew(HttpExchange* exchange, bool retried);
    void on_idle(HttpConnection* connection);
    void on_closed(HttpConnection* connection, HttpExchange* unanswered);
    int countFor(const QString& key) const;

    QList<HttpConnection*> m_connections;
    QList<QPointer<HttpExchange>> m_waiting;
    QHash<QString, QByteArray> m_sessionTickets;
};
