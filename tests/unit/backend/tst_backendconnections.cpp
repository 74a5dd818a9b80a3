#include "backend/BackendConnections.h"
#include "backend/HttpExchange.h"

#include <QtNetwork>
#include <QtTest>

#include <memory>

namespace {
// What the scripted server does with one request, in the order requests arrive over all connections.
struct Act
{
    QByteArray reply;   // sent as it stands
    bool close = false; // close the connection after the reply (or, with no reply, instead)
    bool hold = false;  // answer only when release() is called
};

const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// A plain HTTP server on loopback that answers each whole request with the next planned act (an OK
// reply once the plan is used up) and counts connections and requests. It runs in the test's thread:
// the client's and the server's ends take turns in the same event loop.
class ScriptedServer : public QObject
{
public:
    ScriptedServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++m_connections;
                m_open.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRead(socket); });
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString& path = "/api/v1/status") const
    {
        return QUrl(QString("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    void plan(const QList<Act>& acts) { m_plan = acts; }
    int connections() const { return m_connections; }
    const QList<QByteArray>& requests() const { return m_requests; }

    void release()
    {
        for (const auto& held : m_held)
            answer(held.first, held.second);
        m_held.clear();
    }

private:
    void onRead(QTcpSocket* socket)
    {
        QByteArray& pending = m_pending[socket];
        pending += socket->readAll();
        for (;;) {
            const int end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = pending.left(end + 4);
            const QRegularExpressionMatch length =
                QRegularExpression("(?i)content-length: *(\\d+)").match(QString::fromLatin1(head));
            const int bodySize = length.hasMatch() ? length.captured(1).toInt() : 0;
            if (pending.size() < end + 4 + bodySize)
                return;
            m_requests.append(pending.left(end + 4 + bodySize));
            pending.remove(0, end + 4 + bodySize);
            const Act act = m_plan.isEmpty() ? Act{kOk} : m_plan.takeFirst();
            if (act.hold)
                m_held.append({QPointer<QTcpSocket>(socket), act});
            else
                answer(socket, act);
        }
    }

    static void answer(QTcpSocket* socket, const Act& act)
    {
        if (!socket)
            return;
        socket->write(act.reply);
        if (act.close)
            socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QList<Act> m_plan;
    int m_connections = 0;
    QList<QByteArray> m_requests;
    QList<QPointer<QTcpSocket>> m_open;
    QHash<QTcpSocket*, QByteArray> m_pending;
    QList<QPair<QPointer<QTcpSocket>, Act>> m_held;
};

struct Ending
{
    bool finished = false;
    int status = 0;
    QByteArray body;
    int error = QNetworkReply::NoError;
    QString errorString;
};

// Sends one exchange and records how it ended.
std::unique_ptr<HttpExchange> send(const QUrl& url, Ending* ending, const HttpExchange::Headers& headers = {})
{
    auto exchange = std::make_unique<HttpExchange>("GET", url, headers, QByteArray(), 1024 * 1024);
    HttpExchange* raw = exchange.get();
    QObject::connect(raw, &HttpExchange::finished, raw, [raw, ending] {
        ending->finished = true;
        ending->status = raw->status();
        ending->body = raw->body();
        ending->error = raw->error();
        ending->errorString = raw->errorString();
    });
    BackendConnections::forThisThread()->send(raw);
    return exchange;
}
} // namespace

Q_DECLARE_METATYPE(QList<Act>)

// The kept-alive connections of the backend client against a scripted server: when a connection is
// reused, when a new one is opened, how replies that end the connection, replies framed by the
// connection's end and a connection closed under a request are handled.
class TestBackendConnections : public QObject
{
    Q_OBJECT

private slots:
    void sequentialSends_data()
    {
        QTest::addColumn<QList<Act>>("acts");
        QTest::addColumn<int>("sends");
        QTest::addColumn<QList<int>>("errors");
        QTest::addColumn<QList<QByteArray>>("bodies");
        QTest::addColumn<int>("connections");

        const int none = QNetworkReply::NoError;
        const QByteArray closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
        QTest::newRow("kept alive") << QList<Act>() << 3 << QList<int>{none, none, none}
                                    << QList<QByteArray>{"{}", "{}", "{}"} << 1;
        QTest::newRow("Connection: close honoured")
            << QList<Act>{{closing}, {closing}} << 3 << QList<int>{none, none, none}
            << QList<QByteArray>{"{}", "{}", "{}"} << 3;
        QTest::newRow("chunked reply, kept alive")
            << QList<Act>{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}} << 2
            << QList<int>{none, none} << QList<QByteArray>{"{}", "{}"} << 1;
        QTest::newRow("body framed by the connection's end")
            << QList<Act>{{"HTTP/1.1 200 OK\r\n\r\nabc", true}} << 2 << QList<int>{none, none}
            << QList<QByteArray>{"abc", "{}"} << 2;
        // The peer drops a kept-alive connection as the next request goes out: sent again, once.
        QTest::newRow("reused connection closed unanswered")
            << QList<Act>{{kOk}, {"", true}} << 2 << QList<int>{none, none} << QList<QByteArray>{"{}", "{}"}
            << 2;
        QTest::newRow("closed unanswered twice")
            << QList<Act>{{kOk}, {"", true}, {"", true}} << 2
            << QList<int>{none, int(QNetworkReply::RemoteHostClosedError)} << QList<QByteArray>{"{}", ""}
            << 2;
        // A new connection closed under its first request is not tried again.
        QTest::newRow("new connection closed unanswered")
            << QList<Act>{{"", true}} << 2 << QList<int>{int(QNetworkReply::RemoteHostClosedError), none}
            << QList<QByteArray>{"", "{}"} << 2;
        QTest::newRow("reply cut short")
            << QList<Act>{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}} << 2
            << QList<int>{int(QNetworkReply::RemoteHostClosedError), none} << QList<QByteArray>{"", "{}"}
            << 2;
        QTest::newRow("malformed reply")
            << QList<Act>{{"HTTP/1.1 abc\r\n\r\n"}} << 2
            << QList<int>{int(QNetworkReply::ProtocolFailure), none} << QList<QByteArray>{"", "{}"} << 2;
        // Bytes past the end of a reply: the reply stands, the connection is not used again.
        QTest::newRow("bytes after the reply")
            << QList<Act>{{kOk + "HTTP/1.1 200 OK\r\n"}} << 2 << QList<int>{none, none}
            << QList<QByteArray>{"{}", "{}"} << 2;
        QTest::newRow("error status")
            << QList<Act>{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}} << 2
            << QList<int>{int(QNetworkReply::ContentNotFoundError), none} << QList<QByteArray>{"", "{}"} << 1;
    }

    void sequentialSends()
    {
        QFETCH(QList<Act>, acts);
        QFETCH(int, sends);
        QFETCH(QList<int>, errors);
        QFETCH(QList<QByteArray>, bodies);
        QFETCH(int, connections);

        ScriptedServer server;
        server.plan(acts);
        for (int i = 0; i < sends; ++i) {
            Ending ending;
            const auto exchange = send(server.url(), &ending);
            QTRY_VERIFY(ending.finished);
            QVERIFY(!exchange->isRunning());
            if (i < errors.size()) {
                QCOMPARE(ending.error, errors.at(i));
                QCOMPARE(ending.body, bodies.at(i));
            }
        }
        QCOMPARE(server.connections(), connections);
        QTRY_VERIFY(BackendConnections::forThisThread()->connectionCount() <= 1);
    }

    void requestOnTheWire()
    {
        ScriptedServer server;
        Ending ending;
        const auto exchange = send(server.url("/api/v1/status?x=1"), &ending, {{"x-dv-user-id", "7"}});
        QTRY_VERIFY(ending.finished);
        QCOMPARE(server.requests().value(0),
                 QByteArray("GET /api/v1/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:") +
                     QByteArray::number(server.url().port()) + "\r\nx-dv-user-id: 7\r\n\r\n");
    }

    // A header that would end early and smuggle a header of its own is never sent.
    void unsafeHeadersAreRefused_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("CRLF in value") << QByteArray("x-dv-status") << QByteArray("v1\r\nx-evil: 1");
        QTest::newRow("LF in value") << QByteArray("x-dv-status") << QByteArray("v1\nx-evil: 1");
        QTest::newRow("NUL in value") << QByteArray("x-dv-status") << QByteArray("v1\0x", 4);
        QTest::newRow("colon in name") << QByteArray("x:y") << QByteArray("1");
        QTest::newRow("space in name") << QByteArray("x y") << QByteArray("1");
    }

    void unsafeHeadersAreRefused()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        ScriptedServer server;
        Ending ending;
        const auto exchange = send(server.url(), &ending, {{name, value}});
        QTRY_VERIFY(ending.finished);
        QCOMPARE(ending.error, int(QNetworkReply::ProtocolInvalidOperationError));
        QVERIFY(server.requests().isEmpty());
    }

    // More sends at once than a host gets connections: the rest wait for a connection to come free.
    void busyConnectionsMakeSendsWait()
    {
        ScriptedServer server;
        const int count = BackendConnections::kConnectionsPerHost + 2;
        QList<Act> acts;
        for (int i = 0; i < count; ++i)
            acts.append({kOk, false, true});
        server.plan(acts);
        QVector<Ending> endings(count);
        std::vector<std::unique_ptr<HttpExchange>> exchanges;
        for (int i = 0; i < count; ++i)
            exchanges.push_back(send(server.url(), &endings[i]));
        QTRY_COMPARE(server.requests().size(), BackendConnections::kConnectionsPerHost);
        QCOMPARE(BackendConnections::forThisThread()->connectionCount(),
                 BackendConnections::kConnectionsPerHost);
        server.release();
        QTRY_COMPARE(server.requests().size(), count);
        server.release();
        for (const Ending& ending : endings)
            QTRY_VERIFY(ending.finished && ending.error == QNetworkReply::NoError);
        QCOMPARE(server.connections(), BackendConnections::kConnectionsPerHost);
    }

    // An exchange aborted or destroyed while it waits for a connection, or while its reply is on the
    // way, is forgotten: the others go on, and an abort ends the exchange before it returns.
    void abortAndDestroy()
    {
        ScriptedServer server;
        server.plan({{kOk, false, true}});
        Ending held, aborted, next;
        auto first = send(server.url(), &held);
        QTRY_COMPARE(server.requests().size(), 1);
        auto second = send(server.url(), &aborted);
        second->abort();
        QVERIFY(aborted.finished);
        QCOMPARE(aborted.error, int(QNetworkReply::OperationCanceledError));
        first.reset(); // its connection goes with it
        QTRY_COMPARE(BackendConnections::forThisThread()->connectionCount(), 0);
        auto third = send(server.url(), &next);
        QTRY_VERIFY(next.finished);
        QCOMPARE(next.error, int(QNetworkReply::NoError));
        QVERIFY(!held.finished);
    }
};

QTEST_GUILESS_MAIN(TestBackendConnections)
#include "tst_backendconnections.moc"
