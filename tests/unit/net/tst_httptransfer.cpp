#include "TestHttpsServer.h"
#include "net/CurlMulti.h"
#include "net/DevelopmentTrust.h"
#include "net/HttpTransfer.h"

#include <QtNetwork>
#include <QtTest>

#include <memory>

namespace {
// What the scripted server does with one request, in the order requests arrive over all connections.
struct Act
{
    QByteArray reply;   // sent as it stands
    bool close = false; // close the connection after the reply (or, with no reply, instead)
};

const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// A TLS server on loopback, certificate from a test CA, that records every request byte for byte and
// answers each with the next planned act (an OK reply once the plan is used up). It runs in the
// test's thread: the client's and the server's ends take turns in the same event loop. The TLS
// handshake of the first `stalledHandshakes` connections never starts.
class ScriptedTlsServer : public QTcpServer
{
public:
    explicit ScriptedTlsServer(const QString& certificates)
    {
        QFile cert(certificates + "/server.crt");
        QFile key(certificates + "/server.key");
        if (cert.open(QIODevice::ReadOnly))
            m_certificate = QSslCertificate(cert.readAll());
        if (key.open(QIODevice::ReadOnly))
            m_key = QSslKey(key.readAll(), QSsl::Ec);
        listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString& path = "/api/v1/status") const
    {
        return QUrl(QString("https://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }
    void plan(const QList<Act>& acts) { m_plan = acts; }
    void stallHandshakes(int count) { m_stallHandshakes = count; }
    int connections() const { return m_connections; }
    // Connections that the client closed (not the server).
    int closedByClient() const { return m_closedByClient; }
    const QList<QByteArray>& requests() const { return m_requests; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++m_connections;
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            if (!m_closedHere.contains(socket))
                ++m_closedByClient;
        });
        if (m_stallHandshakes > 0) {
            --m_stallHandshakes;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onRead(socket); });
        socket->startServerEncryption();
    }

private:
    void onRead(QSslSocket* socket)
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
            socket->write(act.reply);
            if (act.close) {
                m_closedHere.insert(socket);
                socket->disconnectFromHost();
            }
        }
    }

    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<Act> m_plan;
    int m_stallHandshakes = 0;
    int m_connections = 0;
    int m_closedByClient = 0;
    QSet<QSslSocket*> m_closedHere;
    QList<QByteArray> m_requests;
    QHash<QSslSocket*, QByteArray> m_pending;
};

struct Ending
{
    bool finished = false;
    int status = 0;
    QByteArray body;
    int error = QNetworkReply::NoError;
};

// Starts one transfer and records how it ends.
std::unique_ptr<HttpTransfer> send(const QUrl& url, Ending* ending, const HttpTransfer::Headers& headers = {},
                                   const QByteArray& method = "GET", const QByteArray& body = {})
{
    auto transfer = std::make_unique<HttpTransfer>(method, url, headers, body);
    HttpTransfer* raw = transfer.get();
    QObject::connect(raw, &HttpTransfer::finished, raw, [raw, ending] {
        ending->finished = true;
        ending->status = raw->status();
        ending->body = raw->body();
        ending->error = raw->error();
    });
    raw->start();
    return transfer;
}
// Counts the children that the objects it filters gain or lose.
class ChildCounter : public QObject
{
public:
    int changes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved)
            ++changes;
        return false;
    }
};

// The notifiers of a multi, once those given up have been destroyed.
int liveNotifiers(CurlMulti* multi)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return multi->findChildren<QSocketNotifier*>().size();
}
} // namespace

Q_DECLARE_METATYPE(QList<Act>)
Q_DECLARE_METATYPE(HttpTransfer::Headers)

// The HTTP client against a scripted TLS server: the bytes each kind of request puts on the wire, the
// headers that are never sent, when a connection is kept and when a new one is opened, and that a
// transfer ends exactly once however it ends.
class TestHttpTransfer : public QObject
{
    Q_OBJECT
    QTemporaryDir m_certificates;

private slots:
    void initTestCase()
    {
        QVERIFY(TestHttpsServer::makeCertificates(m_certificates.path()));
        QVERIFY(DevelopmentTrust::load(m_certificates.path() + "/ca.crt"));
    }

    void onTheWire_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<HttpTransfer::Headers>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected"); // after the request line and Host

        QTest::newRow("GET with headers")
            << QByteArray("GET") << HttpTransfer::Headers{{"x-dv-user-id", "7"}, {"x-dv-client-id", "42"}}
            << QByteArray() << QByteArray("x-dv-user-id: 7\r\nx-dv-client-id: 42\r\n\r\n");
        // An empty value is sent as an empty header (curl leaves out the blank after the colon).
        QTest::newRow("empty value") << QByteArray("GET") << HttpTransfer::Headers{{"x-dv-status", ""}}
                                     << QByteArray() << QByteArray("x-dv-status:\r\n\r\n");
        QTest::newRow("POST with JSON")
            << QByteArray("POST") << HttpTransfer::Headers{{"content-type", "application/json"}}
            << QByteArray("{\"client_version\":\"0.0.14\"}")
            << QByteArray("content-type: application/json\r\nContent-Length: 27\r\n\r\n"
                          "{\"client_version\":\"0.0.14\"}");
        // No body and no content type of its own: none is made up.
        QTest::newRow("PUT without body")
            << QByteArray("PUT") << HttpTransfer::Headers{{"x-dv-user-id", "7"}} << QByteArray()
            << QByteArray("x-dv-user-id: 7\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("POST without content type")
            << QByteArray("POST") << HttpTransfer::Headers() << QByteArray("abc")
            << QByteArray("Content-Length: 3\r\n\r\nabc");
        // The rows share one easy handle, reset between them: nothing of the POST before comes along.
        QTest::newRow("GET after a POST")
            << QByteArray("GET") << HttpTransfer::Headers{{"x-dv-client-id", "42"}} << QByteArray()
            << QByteArray("x-dv-client-id: 42\r\n\r\n");
    }

    void onTheWire()
    {
        QFETCH(QByteArray, method);
        QFETCH(HttpTransfer::Headers, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        ScriptedTlsServer server(m_certificates.path());
        Ending ending;
        const auto transfer = send(server.url("/api/v1/status?x=1"), &ending, headers, method, body);
        QTRY_VERIFY(ending.finished);
        QCOMPARE(ending.error, int(QNetworkReply::NoError));
        QCOMPARE(server.requests().value(0), method + " /api/v1/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 QByteArray::number(server.serverPort()) + "\r\n" + expected);
        // One after the other, the transfers take turns with one easy handle.
        QCOMPARE(CurlMulti::forThisThread()->spareEasies(), 1);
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
        QTest::newRow("empty name") << QByteArray() << QByteArray("1");
    }

    void unsafeHeadersAreRefused()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        ScriptedTlsServer server(m_certificates.path());
        Ending ending;
        const auto transfer = send(server.url(), &ending, {{name, value}});
        QVERIFY(!ending.finished); // never inside start()
        QTRY_VERIFY(ending.finished);
        QCOMPARE(ending.error, int(QNetworkReply::ProtocolInvalidOperationError));
        QCOMPARE(server.connections(), 0);
    }

    void sequentialSends_data()
    {
        QTest::addColumn<QList<Act>>("acts");
        QTest::addColumn<QList<int>>("errors");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("closedByClient");

        const int none = QNetworkReply::NoError;
        const QByteArray closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
        QTest::newRow("kept alive") << QList<Act>() << QList<int>{none, none, none}
                                    << QList<int>{200, 200, 200} << 1 << 0;
        // The server asks to close and then never closes its end: the client closes both connections.
        QTest::newRow("Connection: close honoured")
            << QList<Act>{{closing}, {closing}} << QList<int>{none, none, none} << QList<int>{200, 200, 200}
            << 3 << 2;
        // The peer drops a kept-alive connection as the next request goes out: it goes again on a new
        // connection and the caller sees a plain reply.
        QTest::newRow("reused connection closed unanswered")
            << QList<Act>{{kOk}, {"", true}} << QList<int>{none, none, none} << QList<int>{200, 200, 200} << 2
            << 0;
        QTest::newRow("redirect is a reply, not followed")
            << QList<Act>{{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"}}
            << QList<int>{none, none, none} << QList<int>{302, 200, 200} << 1 << 0;
        QTest::newRow("error status") << QList<Act>{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}
                                      << QList<int>{int(QNetworkReply::ContentNotFoundError), none, none}
                                      << QList<int>{404, 200, 200} << 1 << 0;
        QTest::newRow("reply cut short")
            << QList<Act>{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}}
            << QList<int>{int(QNetworkReply::RemoteHostClosedError), none, none} << QList<int>{200, 200, 200}
            << 2 << 0;
        QTest::newRow("malformed reply") << QList<Act>{{"HTTP/1.1 abc\r\n\r\n"}}
                                         << QList<int>{int(QNetworkReply::ProtocolFailure), none, none}
                                         << QList<int>{0, 200, 200} << 2 << 1;
    }

    void sequentialSends()
    {
        QFETCH(QList<Act>, acts);
        QFETCH(QList<int>, errors);
        QFETCH(QList<int>, statuses);
        QFETCH(int, connections);
        QFETCH(int, closedByClient);

        ScriptedTlsServer server(m_certificates.path());
        server.plan(acts);
        for (int i = 0; i < errors.size(); ++i) {
            Ending ending;
            const auto transfer = send(server.url(), &ending);
            QTRY_VERIFY(ending.finished);
            QVERIFY(!transfer->isRunning());
            QCOMPARE(ending.error, errors.at(i));
            QCOMPARE(ending.status, statuses.at(i));
        }
        QCOMPARE(server.connections(), connections);
        CurlMulti* multi = CurlMulti::forThisThread();
        QCOMPARE(multi->runningTransfers(), 0);
        // A connection that ends after a good reply may stay watched a while: curl 8.9 and later send
        // TLS close_notify and wait for the peer's, which this server never sends. Within the multi's
        // bound the client has closed it, even so; idle connections are not watched.
        QTRY_COMPARE_WITH_TIMEOUT(multi->watchedSockets(), 0, CurlMulti::kShutdownBoundMs + 1000);
        QTRY_COMPARE(server.closedByClient(), closedByClient);
        // The notifiers of sockets no longer watched are kept off, a few at most.
        QVERIFY(multi->parkedWatches() <= CurlMulti::kParkedWatches);
        QCOMPARE(liveNotifiers(multi), 2 * multi->parkedWatches());
        for (const QSocketNotifier* notifier : multi->findChildren<QSocketNotifier*>())
            QVERIFY(!notifier->isEnabled());
    }

    // A kept-alive connection is watched again for each request with the notifiers it had: none is
    // made or destroyed in steady polling.
    void keptAliveConnectionKeepsItsNotifiers()
    {
        ScriptedTlsServer server(m_certificates.path());
        CurlMulti* multi = CurlMulti::forThisThread();
        ChildCounter children;
        for (int i = 0; i < 4; ++i) {
            if (i == 1)
                multi->installEventFilter(&children);
            Ending ending;
            const auto transfer = send(server.url(), &ending);
            QTRY_VERIFY(ending.finished);
            QCOMPARE(ending.error, int(QNetworkReply::NoError));
            liveNotifiers(multi);
        }
        multi->removeEventFilter(&children);
        QCOMPARE(server.connections(), 1);
        QCOMPARE(children.changes, 0);
    }

    // A poll does not wait behind a connection that is still being set up: it opens its own.
    void noWaitBehindAPendingConnect()
    {
        ScriptedTlsServer server(m_certificates.path());
        server.stallHandshakes(1);
        Ending stuck, next;
        const auto first = send(server.url(), &stuck);
        QTRY_COMPARE(server.connections(), 1);
        const auto second = send(server.url(), &next);
        QTRY_VERIFY(next.finished);
        QCOMPARE(next.error, int(QNetworkReply::NoError));
        QVERIFY(!stuck.finished);
        // The stalled one gives up at the connect time-out.
        QTRY_VERIFY_WITH_TIMEOUT(stuck.finished, HttpTransfer::kConnectTimeoutMs + 5000);
        QCOMPARE(stuck.error, int(QNetworkReply::TimeoutError));
    }

    // An abort ends the transfer before it returns; one destroyed while running is forgotten. Either
    // way the others go on and nothing stays registered.
    void abortAndDestroy()
    {
        ScriptedTlsServer server(m_certificates.path());
        server.plan({{""}, {""}}); // both requests are read and never answered
        Ending aborted, destroyed, next;
        auto first = send(server.url(), &aborted);
        auto second = send(server.url(), &destroyed);
        QTRY_COMPARE(server.requests().size(), 2);
        first->abort();
        QVERIFY(aborted.finished);
        QCOMPARE(aborted.error, int(QNetworkReply::OperationCanceledError));
        first->abort(); // a second abort does nothing
        second.reset();
        QCOMPARE(CurlMulti::forThisThread()->runningTransfers(), 0);
        const auto third = send(server.url(), &next);
        QTRY_VERIFY(next.finished);
        QCOMPARE(next.error, int(QNetworkReply::NoError));
        QVERIFY(!destroyed.finished);
    }

    // Each new connection verifies against the development certificates of that moment, beside the
    // system's: a change of them is seen at once, though the thread's store is built only once.
    void trustFollowsTheDevelopmentCertificates()
    {
        QTemporaryDir otherCa;
        QVERIFY(TestHttpsServer::makeCertificates(otherCa.path()));
        struct Step
        {
            QString caFile; // empty: none loaded
            int error;
        };
        const QList<Step> steps{{m_certificates.path() + "/ca.crt", QNetworkReply::NoError},
                                {otherCa.path() + "/ca.crt", QNetworkReply::SslHandshakeFailedError},
                                {QString(), QNetworkReply::SslHandshakeFailedError},
                                {m_certificates.path() + "/ca.crt", QNetworkReply::NoError}};
        for (const Step& step : steps) {
            if (step.caFile.isEmpty())
                DevelopmentTrust::clear();
            else
                QVERIFY(DevelopmentTrust::load(step.caFile));
            // A server of its own: a new connection, no session to resume.
            ScriptedTlsServer server(m_certificates.path());
            Ending ending;
            const auto transfer = send(server.url(), &ending);
            QTRY_VERIFY(ending.finished);
            QCOMPARE(ending.error, step.error);
        }
    }

    // The multi handle of a thread that ends goes with it; a transfer started on such a thread
    // completes on that thread's loop.
    void workerThreadHasItsOwnMulti()
    {
        ScriptedTlsServer server(m_certificates.path());
        QThread thread;
        QObject context;
        context.moveToThread(&thread);
        thread.start();
        std::atomic<int> error{-1};
        CurlMulti* mainMulti = CurlMulti::forThisThread();
        QPointer<CurlMulti> workerMulti;
        const QUrl url = server.url();
        QMetaObject::invokeMethod(
            &context,
            [&] {
                workerMulti = CurlMulti::forThisThread();
                auto* transfer = new HttpTransfer("GET", url);
                QObject::connect(transfer, &HttpTransfer::finished, transfer, [&error, transfer] {
                    error = transfer->error();
                    transfer->deleteLater();
                });
                transfer->start();
            },
            Qt::QueuedConnection);
        QTRY_VERIFY(error != -1);
        QCOMPARE(int(error), int(QNetworkReply::NoError));
        QVERIFY(workerMulti && workerMulti != mainMulti);
        thread.quit();
        QVERIFY(thread.wait(5000));
        QVERIFY(!workerMulti);
    }
};

QTEST_GUILESS_MAIN(TestHttpTransfer)
#include "tst_httptransfer.moc"
