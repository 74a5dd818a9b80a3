/*
 * Drives the request classes against a local HTTPS server and checks both ends: what the server
 * received, and which signals, parsed document, log lines and files the sender is left with. A
 * test typically plans the replies, builds a request, attaches an Outcome to spy on its signals,
 * sends, and waits for an ending before it compares. The session holder, the data store and the
 * environment belong to the whole process, so init() resets the first two before each test, and
 * tests that point the backend URL elsewhere put it back once their requests are built.
 */
#include "BackendTestDocuments.h"
#include "LogCapture.h"
#include "PlannedBackend.h"
#include "TestFolders.h"
#include "backend/ActivityReportRequest.h"
#include "backend/StatusRequest.h"
#include "backend/StopSessionRequest.h"
#include "backend/UpdatesRequest.h"
#include "net/BackendConfig.h"
#include "net/HttpTransfer.h"
#include "state/DVState.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

#include <QtNetwork>
#include <QtTest>

#include <functional>
#include <memory>

using Reply = PlannedBackend::Reply;

namespace {
// Headers that the HTTP layer adds on its own, and the peer details the test server records.
const QStringList kTransportHeaders{"host",       "connection",     "accept-encoding", "accept-language",
                                    "user-agent", "content-length", "remote_addr",     "remote_port",
                                    "local_addr", "local_port"};

// What remains is compared as a complete set, so an unexpected header fails a test just as a
// missing one does. Names are matched in lower case, as the server's record has them.
QMap<QString, QString> ownHeaders(const TestHttpsServer::Received& r)
{
    QMap<QString, QString> out = r.headers;
    for (const QString& name : kTransportHeaders)
        out.remove(name);
    return out;
}

QByteArray base64(const char* text)
{
    return QByteArray(text).toBase64();
}

// The marker for a file that cannot be opened keeps it apart from an empty file in a comparison.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Has to exist before send(), or an early signal would be missed. The spies add up over all sends
// of the request, so a test that sends repeatedly compares with running totals.
struct Outcome
{
    explicit Outcome(Request* request)
        : succeeded(request, &Request::sig_RequestSucceeded), failed(request, &Request::sig_RequestFailed),
          timedOut(request, &Request::sig_Timeout)
    {}
    // A time-out is left out because it ends nothing: a late reply gives sig_Timeout first and
    // sig_RequestSucceeded afterwards.
    int endings() const { return succeeded.count() + failed.count(); }
    QSignalSpy succeeded;
    QSignalSpy failed;
    QSignalSpy timedOut;
};
} // namespace

// Lets these types be stored in a QVariant, which the columns of the data tables need.
Q_DECLARE_METATYPE(std::function<Request*()>)
Q_DECLARE_METATYPE(PlannedBackend::Reply)

// The request framework against a real HTTPS server on loopback: what goes on the wire, which
// signal each kind of ending gives, what the status reply's post-processing keeps, and that
// finished sends leave nothing behind.
class TestRequest : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    PlannedBackend m_backend;

private slots:
    void initTestCase()
    {
        // QSignalSpy keeps signal arguments as QVariant and needs both types registered;
        // outcomes() reads them back.
        qRegisterMetaType<QNetworkReply::NetworkError>();
        qRegisterMetaType<Response*>();
        QVERIFY(m_backend.start());
        qputenv("DRAVIK_BACKEND_URL", m_backend.server().baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", m_backend.server().caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
    }

    void init()
    {
        m_backend.reset();
        LocalStateHolder::destroy();
        DataStore::instance()->resetUserFolder();
    }

    void cleanup() { m_backend.release(); }

    void callOnTheWire_data()
    {
        QTest::addColumn<std::function<Request*()>>("make");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QByteArray>("body");

        const QStringList credentials{"x-dv-client-id", "x-dv-password", "x-dv-user-id"};
        // The column holds a factory because the table is filled before the test body creates the
        // session whose credentials addCredentialHeaders() puts in.
        QTest::newRow("status") << std::function<Request*()>([] {
            auto* r = new StatusRequest();
            r->addCredentialHeaders();
            r->setStatusHeader();
            return r;
        }) << "GET"
                                << "/api/v1/status" << (credentials + QStringList{"x-dv-status"})
                                << QByteArray();
        QTest::newRow("stop_session") << std::function<Request*()>([] {
            auto* r = new StopSessionRequest();
            r->addCredentialHeaders();
            return r;
        }) << "PUT"
                                      << "/api/v1/stop_session" << credentials << QByteArray();
        // Nothing here calls addCredentialHeaders(), yet the row expects credentials, so the class
        // has to add them itself. The body is compared byte for byte, so a new client version
        // needs a new value here.
        QTest::newRow("client_version")
            << std::function<Request*()>([] { return new UpdatesRequest(); }) << "POST"
            << "/api/v1/client_version" << (QStringList{"content-type"} + credentials)
            << QByteArray("{\"client_version\":\"0.0.14\"}");
        QTest::newRow("is_active_client")
            << std::function<Request*()>([] { return new ActivityReportRequest(); }) << "GET"
            << "/api/v1/is_active_client" << credentials << QByteArray();
    }

    void callOnTheWire()
    {
        QFETCH(std::function<Request*()>, make);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QStringList, headers);
        QFETCH(QByteArray, body);

        // The umlaut shows which encoding is used: in UTF-8 these 8 characters are 9 bytes, in
        // Latin-1 only 8, so the Base64 texts differ.
        LocalStateHolder::create(7, 42, QString::fromUtf8("pässwort"));
        rapidjson::Document state;
        state.Parse(statusDocument("v7", 5).constData());
        // The held state supplies the "v7" expected in x-dv-status below.
        QVERIFY(LocalStateHolder::instance()->updateDVState(state));

        std::unique_ptr<Request> request(make());
        QCOMPARE(request->url().toString(), m_backend.server().baseUrl() + path);
        Outcome outcome(request.get());
        request->send();
        QTRY_COMPARE(outcome.succeeded.count(), 1);

        const QList<TestHttpsServer::Received> received = m_backend.requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].method, method);
        QCOMPARE(received[0].path, path);
        QCOMPARE(received[0].body, body);
        const QMap<QString, QString> sent = ownHeaders(received[0]);
        // QMap::keys() comes in ascending order, while the rows append x-dv-status behind
        // x-dv-user-id, so the expected names must be sorted too.
        headers.sort();
        QCOMPARE(sent.keys(), headers);
        QCOMPARE(sent.value("x-dv-user-id"), QStringLiteral("7"));
        QCOMPARE(sent.value("x-dv-client-id"), QStringLiteral("42"));
        QCOMPARE(sent.value("x-dv-password"),
                 QString::fromLatin1(QString::fromUtf8("pässwort").toUtf8().toBase64()));
        if (headers.contains("x-dv-status"))
            QCOMPARE(sent.value("x-dv-status"), QStringLiteral("v7"));
        if (headers.contains("content-type"))
            QCOMPARE(sent.value("content-type"), QStringLiteral("application/json"));
    }

    void headersAreReplacedNotRepeated()
    {
        StatusRequest request;
        LocalStateHolder::create(1, 10, "first");
        request.addCredentialHeaders();
        request.setStatusHeader();
        // Without a current state the status header is sent, empty.
        QVERIFY(!request.header("x-dv-status").isNull());
        // QByteArray treats null and empty as equal, so this comparison alone would also pass for
        // a header that was not set; the isNull() check above tells the two apart.
        QCOMPARE(request.header("x-dv-status"), QByteArray(""));

        // A new session gives the second call other values to write. The status header is not set
        // again, but it has to survive and still occur once.
        LocalStateHolder::destroy();
        LocalStateHolder::create(2, 20, "second");
        request.addCredentialHeaders();
        QList<QByteArray> names;
        for (const auto& header : request.headers())
            names.append(header.first);
        for (const char* name : {"x-dv-user-id", "x-dv-password", "x-dv-client-id", "x-dv-status"})
            QCOMPARE(names.count(name), 1);
        QCOMPARE(request.header("x-dv-user-id"), QByteArray("2"));
        QCOMPARE(request.header("x-dv-password"), base64("second"));
        QCOMPARE(request.header("x-dv-client-id"), QByteArray("20"));
    }

    void outcomes_data()
    {
        // The fields of a Reply are used here as status, body, delay in ms and whether the reply
        // hangs: {200, "", 600} comes after 600 ms, {200, "", 0, true} not at all.
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<bool>("untrusted");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("timeouts");
        QTest::addColumn<QStringList>("errorLines");

        const int none = QNetworkReply::NoError;
        const QStringList quiet;
        const QString timedOut = "ERROR: Request: timed out.";
        QTest::newRow("2xx JSON") << QList<Reply>{{200, "{\"a\":1}"}} << false << true << none << 0 << quiet;
        QTest::newRow("204 empty") << QList<Reply>{{204, ""}} << false << true << none << 0 << quiet;
        // Success depends on the status, not on the body; callers have to check the document
        // themselves.
        QTest::newRow("2xx not JSON")
            << QList<Reply>{{200, "not json"}} << false << true << none << 0 << quiet;
        // A redirect is no network error but no 2xx either: the request fails and the error it
        // reports is NoError. A slot for sig_RequestFailed therefore cannot count on a real error
        // code.
        QTest::newRow("302 not followed") << QList<Reply>{{302, ""}} << false << false << none << 0 << quiet;
        QTest::newRow("404") << QList<Reply>{{404, "{}"}} << false << false
                             << int(QNetworkReply::ContentNotFoundError) << 0 << quiet;
        QTest::newRow("500") << QList<Reply>{{500, ""}} << false << false
                             << int(QNetworkReply::InternalServerError) << 0 << quiet;
        // Late: the time-out line at 300 ms, the reply at 600 ms still counts.
        QTest::newRow("late") << QList<Reply>{{200, "", 600}} << false << true << none << 1
                              << QStringList{timedOut};
        // Hung: the time-out line, then the transfer is aborted at the limit (700 ms).
        QTest::newRow("hung")
            << QList<Reply>{{200, "", 0, true}} << false << false
            << int(QNetworkReply::OperationCanceledError) << 1
            << QStringList{timedOut,
                           "ERROR: Request: aborted a transfer still running 700 ms after its send."};
        // No reply is planned because the handshake breaks off before any HTTP request is sent.
        QTest::newRow("untrusted certificate")
            << QList<Reply>() << true << false << int(QNetworkReply::SslHandshakeFailedError) << 0 << quiet;
    }

    void outcomes()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(bool, untrusted);
        QFETCH(bool, succeeds);
        QFETCH(int, error);
        QFETCH(int, timeouts);
        QFETCH(QStringList, errorLines);

        std::unique_ptr<PlannedBackend> stranger;
        if (untrusted) {
            // Just the URL moves to this second server. DRAVIK_BACKEND_CA still names the CA file
            // of m_backend, so the stranger's certificate cannot be verified.
            stranger = std::make_unique<PlannedBackend>(true);
            QVERIFY(stranger->start());
            qputenv("DRAVIK_BACKEND_URL", stranger->server().baseUrl().toUtf8());
        }
        // The request is built while the variable names the stranger, and the variable is put back
        // before the send. The test thus relies on the address being taken at construction.
        Request request(HttpMethod::Get, "status");
        qputenv("DRAVIK_BACKEND_URL", m_backend.server().baseUrl().toUtf8());
        // The "late" row needs its 600 ms to lie between these two limits: past 300, so that one
        // time-out is reported, and below 700, so that the transfer is not aborted. Change the
        // three numbers together.
        request.setTimeoutMs(300);
        request.setTransferLimitMs(700);
        m_backend.plan(replies);

        LogCapture log;
        Outcome outcome(&request);
        request.send();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.endings(), 1, 10000);
        QCOMPARE(outcome.succeeded.count(), succeeds ? 1 : 0);
        // The first argument of the failure signal is the network error; that of the success
        // signal is the request's own Response, compared by pointer.
        if (!succeeds)
            QCOMPARE(outcome.failed.at(0).at(0).value<QNetworkReply::NetworkError>(), error);
        else
            QCOMPARE(outcome.succeeded.at(0).at(0).value<Response*>(), request.response());
        QCOMPARE(outcome.timedOut.count(), timeouts);
        // Debug lines are dropped, and the rest must match in number and order. The 404 and 500
        // rows thus also show that a failed status writes no error line.
        QStringList logged = log.entries().filter(QRegularExpression("^ERROR: "));
        QCOMPARE(logged, errorLines);
        QCOMPARE(request.transfersInFlight(), 0);
    }

    // A request has one Response object that each reply fills anew. Whoever keeps the pointer sees
    // the next reply's content in it, so values needed for longer have to be copied.
    void responseKeepsLatestBody()
    {
        Request request(HttpMethod::Get, "status");
        Outcome outcome(&request);
        m_backend.plan({{200, "{\"n\":1}"}, {200, ""}, {200, "{\"n\":"}});
        request.send();
        QTRY_COMPARE(outcome.succeeded.count(), 1);
        Response* first = request.response();
        QVERIFY(first->member("n") && first->member("n")->GetInt() == 1);

        request.send(); // empty body: the document is dropped
        QTRY_COMPARE(outcome.succeeded.count(), 2);
        QCOMPARE(outcome.succeeded.at(1).at(0).value<Response*>(), first);
        QVERIFY(!first->document());

        request.send(); // not JSON: a null root with no members
        QTRY_COMPARE(outcome.succeeded.count(), 3);
        QVERIFY(first->document() && first->document()->IsNull());
        QVERIFY(!first->member("n"));
        QCOMPARE(first->httpStatus(), 200);
    }

    // Polls of different endpoints share one kept-alive TLS connection: every request comes from the
    // same client port.
    void sendsShareOneConnection()
    {
        Request status(HttpMethod::Get, "status");
        Request updates(HttpMethod::Get, "updates");
        m_backend.server().clearRequests();
        Outcome first(&status);
        Outcome second(&updates);
        // Each send waits for its answer before the next one starts; two requests under way at
        // once could open a second connection and spoil the count of ports.
        for (int i = 0; i < 3; ++i) {
            status.send();
            QTRY_COMPARE(first.succeeded.count(), i + 1);
            updates.send();
            QTRY_COMPARE(second.succeeded.count(), i + 1);
        }
        QSet<QString> ports;
        for (const TestHttpsServer::Received& r : m_backend.server().requests())
            ports.insert(r.headers.value("remote_port"));
        // Six requests, three from each object, and a single client port among them.
        QCOMPARE(m_backend.server().requests().size(), 6);
        QCOMPARE(ports.size(), 1);
    }

    // A second connection to a host, opened while the first is busy, resumes the first one's TLS
    // session instead of a full handshake. A backend of its own, so that no connection of the other
    // tests is at hand.
    void newConnectionResumesTheTlsSession()
    {
        PlannedBackend backend;
        QVERIFY(backend.start());
        qputenv("DRAVIK_BACKEND_URL", backend.server().baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", backend.server().caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        Request first(HttpMethod::Get, "status");
        Request second(HttpMethod::Get, "status");
        // Put back this early because both requests keep the address they were built with, and a
        // check that fails below then cannot leave later tests pointed at this backend.
        qputenv("DRAVIK_BACKEND_URL", m_backend.server().baseUrl().toUtf8());
        Outcome one(&first);
        Outcome two(&second);

        first.send();
        QTRY_COMPARE(one.succeeded.count(), 1);
        SSL_CTX* context = backend.server().server().ssl_context();
        // OpenSSL counts finished server handshakes in accept_good and resumed sessions in hits:
        // one full handshake so far, nothing resumed.
        QCOMPARE(SSL_CTX_sess_accept_good(context), 1L);
        QCOMPARE(SSL_CTX_sess_hits(context), 0L);

        backend.plan({{200, "", 300}}); // keeps the first connection busy
        first.send();
        // The second request may go out only once the first connection is known to be busy,
        // otherwise it could simply reuse that connection and no handshake would take place.
        QTRY_COMPARE(backend.arrivals().size(), 2);
        second.send();
        QTRY_COMPARE(two.succeeded.count(), 1);
        QTRY_COMPARE(one.succeeded.count(), 2);
        // Two handshakes in total, one of them a resumption.
        QCOMPARE(SSL_CTX_sess_accept_good(context), 2L);
        QCOMPARE(SSL_CTX_sess_hits(context), 1L);
    }

    // The first reply stops the time-out of the second send: no time-out is reported even though the
    // second reply is late.
    void anyReplyStopsTheTimeOut()
    {
        Request request(HttpMethod::Get, "status");
        // The second reply comes 1500 ms after its request, beyond this limit. If only that reply
        // could stop the timer, it would fire at about 1000 ms; the first reply stops it at about
        // 300 ms.
        request.setTimeoutMs(1000);
        Outcome outcome(&request);
        m_backend.plan({{200, "", 300}, {200, "", 1500}});
        request.send();
        QTRY_COMPARE(m_backend.arrivals().size(), 1); // the first reply is 300 ms away
        request.send();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.succeeded.count(), 2, 10000);
        QCOMPARE(outcome.timedOut.count(), 0);
    }

    void certificates_data()
    {
        QTest::addColumn<bool>("holder");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("saved");

        // Members without the enclosing braces, so that they can be put into a status document or,
        // in a later row, stand in an object of their own. The line break in "CA\n" shows that the
        // decoded bytes reach the file unaltered.
        const QByteArray three = "\"root_certificate\":\"" + base64("CA\n") + "\",\"client_certificate\":\"" +
                                 base64("CERT") + "\",\"private_key\":\"" + base64("KEY") + "\"";
        QTest::newRow("all three strings") << true << statusDocument("v1", 1, three) << true;
        // Version and number equal those of the state that the test already holds, so there is
        // nothing newer to take; the certificates are written all the same.
        QTest::newRow("older state, still saved") << true << statusDocument("v0", 0, three) << true;
        // The files are written all together or not at all: with one string missing, the valid
        // ones are not saved either.
        QTest::newRow("no private_key")
            << true
            << statusDocument("v1", 1,
                              "\"root_certificate\":\"" + base64("CA") + "\",\"client_certificate\":\"" +
                                  base64("CERT") + "\"")
            << false;
        QTest::newRow("private_key not a string")
            << true
            << statusDocument("v1", 1,
                              "\"root_certificate\":\"" + base64("CA") + "\",\"client_certificate\":\"" +
                                  base64("CERT") + "\",\"private_key\":7")
            << false;
        // The three strings are valid here, but certificates are taken only from a document that
        // is a session state.
        QTest::newRow("not a session state") << true << QByteArray("{" + three + "}") << false;
        QTest::newRow("no holder") << false << statusDocument("v1", 1, three) << false;
    }

    void certificates()
    {
        QFETCH(bool, holder);
        QFETCH(QByteArray, body);
        QFETCH(bool, saved);

        const QString folder = m_folders.appDataRoot() + "/Dravik/77";
        // Files left by an earlier row would make a saving row pass without saving and a
        // non-saving row fail.
        QDir(folder).removeRecursively();
        LocalStateHolder::create(3, 77, "pw");
        rapidjson::Document held;
        held.Parse(statusDocument("v0", 0).constData());
        LocalStateHolder::instance()->updateDVState(held);
        if (!holder)
            LocalStateHolder::destroy();

        StatusRequest request;
        Outcome outcome(&request);
        m_backend.plan({{200, body}});
        request.send();
        // The reply counts as a success in every row, even where nothing is saved. The files are
        // checked without a further wait, so they must be written by the time the success is seen.
        QTRY_COMPARE(outcome.succeeded.count(), 1);
        if (saved) {
            QCOMPARE(fileBytes(folder + "/ca.crt"), QByteArray("CA\n"));
            QCOMPARE(fileBytes(folder + "/client.crt"), QByteArray("CERT"));
            QCOMPARE(fileBytes(folder + "/client.key"), QByteArray("KEY"));
        } else {
            QVERIFY(!QFile::exists(folder + "/ca.crt"));
            QVERIFY(!QFile::exists(folder + "/client.key"));
        }
    }

    // A reply that repeats the previous one byte for byte goes through the same steps (state holder,
    // certificates), and the first reply that differs is read afresh: a newer state and new
    // certificates are taken, and a document that is no session state fails every time it comes.
    void repeatedRepliesHandledAlike()
    {
        const QString folder = m_folders.appDataRoot() + "/Dravik/78";
        QDir(folder).removeRecursively();
        LocalStateHolder::create(3, 78, "pw");
        const auto certificates = [](const char* ca) {
            return "\"root_certificate\":\"" + base64(ca) + "\",\"client_certificate\":\"" + base64("CERT") +
                   "\",\"private_key\":\"" + base64("KEY") + "\"";
        };
        const QByteArray first = statusDocument("v1", 1, certificates("CA1"));
        const QByteArray second = statusDocument("v2", 2, certificates("CA2"));
        const QByteArray broken = "{\"status_version\":\"v3\"}";

        StatusRequest request;
        Outcome outcome(&request);
        LogCapture log;
        // The spies count all sends, so each call waits for one ending more than before. A check
        // that fails in here leaves just the lambda; the test runs on but is marked as failed.
        const auto sendAndWait = [&](const QByteArray& body) {
            m_backend.plan({{200, body}});
            const int before = outcome.endings();
            request.send();
            QTRY_COMPARE(outcome.endings(), before + 1);
        };

        sendAndWait(first);
        // With the file gone, only a renewed save can bring it back. Otherwise the copy from the
        // first reply would hide a repeated reply that was skipped.
        QVERIFY(QFile::remove(folder + "/ca.crt"));
        sendAndWait(first);
        // The first reply is newer than the empty holder, the repeat is not, so each line occurs
        // once. The messages are matched by their text, so rewording them means changing them here
        // too.
        QCOMPARE(log.count("DEBUG: Received a newer DV state: v1"), 1);
        QCOMPARE(log.count("DEBUG: Reveiced an older DV state: v1"), 1);
        QCOMPARE(fileBytes(folder + "/ca.crt"), QByteArray("CA1"));

        sendAndWait(second);
        sendAndWait(second);
        QCOMPARE(LocalStateHolder::instance()->currentState()->statusVersion(), QString("v2"));
        QCOMPARE(log.count("DEBUG: Reveiced an older DV state: v2"), 1);
        QCOMPARE(fileBytes(folder + "/ca.crt"), QByteArray("CA2"));

        sendAndWait(broken);
        sendAndWait(broken);
        // One line for each of the two replies: the repeat is judged again, not passed over
        // because its bytes are known.
        QCOMPARE(log.count("ERROR: LocalStateHolder::updateDVState failed to parse DVState"), 2);
        // All six sends succeed, the two broken ones included, since a document that the state
        // holder rejects does not turn the reply into a failure; its members stay readable.
        QCOMPARE(outcome.succeeded.count(), 6);
        QCOMPARE(request.response()->member("status_version")->GetString(), "v3");
    }

    // An owner may drop its request while a transfer is still running (deleteLater from a slot).
    void destroyedWhileInFlight()
    {
        auto* request = new Request(HttpMethod::Post, "status");
        request->setBodyValue("k", "v");
        QSignalSpy failed(request, &Request::sig_RequestFailed);
        QSignalSpy gone(request, &QObject::destroyed);
        m_backend.plan({{200, "", 0, true}});
        request->send();
        // The hung reply keeps the transfer open, and waiting for its arrival makes sure that the
        // request is really under way when it is deleted.
        QTRY_COMPARE(m_backend.arrivals().size(), 1);
        request->deleteLater();
        // deleteLater() takes effect in the event loop, which wait() runs. The failure spy can
        // still be read after its request is gone, and it must be empty: dropping a request is no
        // ending.
        QVERIFY(gone.wait());
        QCOMPARE(failed.count(), 0);
    }

    // Transfers go once they are finished, whatever the ending.
    void finishedSendsLeaveNothingBehind()
    {
        LocalStateHolder::create(1, 5, "pw");
        UpdatesRequest request;           // has a body, so every send has bytes to upload
        request.setTransferLimitMs(3000); // long enough for the 20 answered ones on a busy machine
        Outcome outcome(&request);
        QList<Reply> replies;
        // Even numbers get 200 and odd ones 404, so ten succeed and ten fail; the hung reply added
        // below makes eleven failures.
        for (int i = 0; i < 20; ++i)
            replies.append(Reply{i % 2 ? 404 : 200, "{}"});
        replies.append(Reply{200, "", 0, true});
        m_backend.plan(replies);
        // All 21 sends start without waiting for one another, so many transfers exist at the same
        // time.
        for (int i = 0; i < replies.size(); ++i)
            request.send();
        // The hung transfer ends only at its limit of 3000 ms, so this wait has to be clearly
        // longer.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.endings(), replies.size(), 15000);
        // At least eleven rather than exactly, because on a slow machine an answered transfer may
        // reach the limit as well.
        QVERIFY(outcome.failed.count() >= 11);
        QCOMPARE(request.transfersInFlight(), 0);
        // The objects may be deleted a little after the count has dropped to zero, hence the wait
        // here and none above.
        QTRY_COMPARE(request.findChildren<HttpTransfer*>().size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRequest)
#include "tst_request.moc"
