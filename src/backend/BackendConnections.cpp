/*
 * Spreads exchanges over a thread's connections and keeps them moving through the connections'
 * signals: send() places or queues an exchange, on_idle() gives a freed connection its next one,
 * and on_closed() resends or fails a lost one and refills the place. The lists and the ticket
 * table have no lock, so an instance must be used on the thread that obtained it.
 */
#include "backend/BackendConnections.h"

#include "backend/HttpConnection.h"
#include "backend/HttpExchange.h"

#include <QCoreApplication>
#include <QThread>

namespace {
// Marks an exchange that was sent again after its first connection closed unanswered: it is not sent
// a third time.
const char* const kRetried = "dvRetried";
} // namespace

BackendConnections* BackendConnections::forThisThread()
{
    // The QPointer turns null when the application object deletes its child, so a later call
    // creates a new instance instead of using a dangling pointer.
    thread_local QPointer<BackendConnections> connections;
    if (!connections) {
        connections = new BackendConnections();
        QCoreApplication* app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread())
            connections->setParent(app);
    }
    return connections;
}

void BackendConnections::send(HttpExchange* exchange)
{
    const QString key = HttpConnection::keyOf(exchange->url());
    for (HttpConnection* connection : qAsConst(m_connections)) {
        if (connection->key() == key && connection->isIdle()) {
            connection->start(exchange);
            return;
        }
    }
    // Connections still being set up are not idle but do count: of five requests sent at once to a
    // new host, four open connections and the fifth waits.
    if (countFor(key) < kConnectionsPerHost)
        startOnNew(exchange, false);
    else
        m_waiting.append(exchange);
}

void BackendConnections::startOnNew(HttpExchange* exchange, bool retried)
{
    const QString key = HttpConnection::keyOf(exchange->url());
    auto* connection = new HttpConnection(exchange->url(), m_sessionTickets.value(key), this);
    connect(connection, &HttpConnection::idle, this, &BackendConnections::on_idle);
    connect(connection, &HttpConnection::closed, this, &BackendConnections::on_closed);
    // A newer ticket for the same key replaces the older one.
    connect(connection, &HttpConnection::sessionTicket, this,
            [this](const QString& k, const QByteArray& ticket) { m_sessionTickets.insert(k, ticket); });
    m_connections.append(connection);
    if (retried)
        exchange->setProperty(kRetried, true);
    connection->start(exchange);
}

void BackendConnections::on_idle(HttpConnection* connection)
{
    for (int i = 0; i < m_waiting.size(); ++i) {
        HttpExchange* exchange = m_waiting.at(i);
        if (!exchange || !exchange->isRunning()) {
            // Stepping back lets the loop's increment land on the entry that moved into the gap.
            m_waiting.removeAt(i--);
            continue;
        }
        if (HttpConnection::keyOf(exchange->url()) == connection->key()) {
            // The entry is removed before start(), because start() can fail the exchange at once
            // over an unsafe header and re-enter this object through on_closed(), which changes
            // the same list. For the same reason the loop ends right after.
            m_waiting.removeAt(i);
            connection->start(exchange);
            return;
        }
    }
}

void BackendConnections::on_closed(HttpConnection* connection, HttpExchange* unanswered)
{
    m_connections.removeOne(connection);
    // The signal comes from inside the connection's own methods, which go on running after it, so
    // a direct delete would pull the object from under them.
    connection->deleteLater();
    if (unanswered && unanswered->isRunning()) {
        if (unanswered->property(kRetried).toBool())
            unanswered->fail(QNetworkReply::RemoteHostClosedError,
                             QStringLiteral("the backend closed the connection without a reply"));
        else
            startOnNew(unanswered, true);
    }
    // A place came free for an exchange waiting for this host.
    for (int i = 0; i < m_waiting.size(); ++i) {
        HttpExchange* exchange = m_waiting.at(i);
        if (!exchange || !exchange->isRunning()) {
            m_waiting.removeAt(i--);
            continue;
        }
        // If the resend above took the free place, the count is back at 4 and exchanges for that
        // host go on waiting; one for another host with room may still start.
        if (countFor(HttpConnection::keyOf(exchange->url())) < kConnectionsPerHost) {
            m_waiting.removeAt(i);
            startOnNew(exchange, false);
            return;
        }
    }
}

int BackendConnections::countFor(const QString& key) const
{
    int count = 0;
    for (const HttpConnection* connection : m_connections) {
        if (connection->key() == key)
            ++count;
    }
    return count;
}
