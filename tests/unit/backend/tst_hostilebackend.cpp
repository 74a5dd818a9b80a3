/*
 * Feeds three kinds of request with replies that are too deep, too large or without end, and
 * checks how the calls finish. A data row names a factory for the request and a body kind; the
 * test stores the kind in m_body, the server's handler reads it whichever route is called, and the
 * end signal, the log and the peak memory of the process are then checked. Oversized bodies must
 * end as cancelled requests, while deep ones arrive whole and are left to the parsing, whose depth
 * limit has a test of its own.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "TestHttpsServer.h"
#include "backend/ActivityReportRequest.h"
#include "backend/StatusRequest.h"
#include "backend/UpdatesRequest.h"
#include "net/BackendConfig.h"
#include "net/JsonReader.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"

#include <QtNetwork>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {
enum class Body
{
    Deep,     // "[" a million times
    Declared, // declares 3 GiB, then sends without end
    Endless,  // chunked, without end
};

const qint64 kChunk = 64 * 1024;
// The shift is done in 64 bits, as 3 << 30 = 3221225472 does not fit a 32-bit int; the expected
// log line quotes this number.
const qint64 kDeclared = qint64(3) << 30;

// Resident memory of this process, in KiB, as the kernel reports it.
qint64 residentKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmHWM:   5120 kB" loses the field name and the padding and is cut at the
    // space, giving 5120. The result is -1 if the file cannot be opened or the field is not found.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace

Q_DECLARE_METATYPE(std::function<Request*()>)

// What a hostile backend can send to the service's calls: JSON nested deep enough to exhaust a
// recursive parser, a reply that declares gigabytes, and a body without end. None may crash the
// service or make it hold more than a bounded amount of memory.
class TestHostileBackend : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    TestHttpsServer m_server;
    // Atomic because the test writes it while the server's handler threads read it.
    std::atomic<Body> m_body{Body::Deep};
    std::atomic<qint64> m_sent{0};
    // One million bytes is just under the limit of 1048576, so this body is received whole and the
    // nesting, not the size, is what gets tested.
    const std::string m_deep = std::string(1000000, '[');

    void answer(httplib::Response& res)
    {
        m_sent = 0;
        switch (m_body.load()) {
        case Body::Deep:
            res.set_content(m_deep, "application/json");
            break;
        case Body::Declared:
        case Body::Endless: {
            const auto provide = [this](size_t, httplib::DataSink& sink) {
                static const std::string chunk(kChunk, ' ');
                // The chunk is counted before it is written, so the total can include one the
                // client never took. The result of write is passed on, as a false from a provider
                // makes httplib stop sending.
                m_sent += kChunk;
                return sink.write(chunk.data(), chunk.size());
            };
            // Given a length, httplib sends a Content-Length header, so the client can refuse
            // before reading the body; the chunked form states no length and can only be caught by
            // counting what arrives.
            if (m_body == Body::Declared)
                res.set_content_provider(size_t(kDeclared), "application/json",
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            else
                res.set_chunked_content_provider("application/json", provide);
            break;
        }
        }
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QNetworkReply::NetworkError>();
        qRegisterMetaType<Response*>();
        const auto handler = [this](const httplib::Request&, httplib::Response& res) { answer(res); };
        // Routes are added before the server starts, and share one handler because the body is
        // chosen by m_body, not by path.
        m_server.server().Get("/api/v1/status", handler);
        m_server.server().Post("/api/v1/client_version", handler);
        m_server.server().Get("/api/v1/is_active_client", handler);
        QVERIFY(m_server.start());
        qputenv("DRAVIK_BACKEND_URL", m_server.baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", m_server.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        LocalStateHolder::create(7, 42, "pw");
    }

    void cleanupTestCase() { LocalStateHolder::destroy(); }

    void nestingLimit_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("parses");

        const int limit = JsonReader::kMaxDepth;
        QTest::newRow("arrays at the limit") << QByteArray(limit, '[') + QByteArray(limit, ']') << true;
        QTest::newRow("arrays past the limit")
            << QByteArray(limit + 1, '[') + QByteArray(limit + 1, ']') << false;
        // The innermost {} is a level too, hence one wrapper fewer than the limit: a limit of 3
        // would give {"a":{"a":{}}}.
        QTest::newRow("objects at the limit")
            << QByteArray("{\"a\":").repeated(limit - 1) + "{}" + QByteArray(limit - 1, '}') << true;
        QTest::newRow("objects past the limit")
            << QByteArray("{\"a\":").repeated(limit) + "{}" + QByteArray(limit, '}') << false;
        QTest::newRow("brackets in a string") << "{\"a\":\"" + QByteArray(100000, '[') + "\"}" << true;
        QTest::newRow("a million open arrays") << QByteArray(1000000, '[') << false;
        QTest::newRow("trailing text") << QByteArray("{} x") << false;
        QTest::newRow("not JSON") << QByteArray("not json") << false;
    }

    // Nesting past the limit is a parse failure: a null root, as for any text that is not JSON.
    void nestingLimit()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, parses);
        rapidjson::Document document;
        // A fresh document is null already; making it an object first shows that the null root
        // after a failure was set by parse.
        document.SetObject();
        QCOMPARE(JsonReader::parse(text, document), parses);
        QCOMPARE(document.IsNull(), !parses);
        if (!parses)
            return;
        rapidjson::Document reference;
        reference.Parse(text.constData(), size_t(text.size()));
        QVERIFY(!reference.HasParseError());
        QVERIFY(document == reference);
    }

    void hostileReply_data()
    {
        // Rows hold factories instead of requests, so a request is created only when its row runs
        // and is not shared with another row.
        QTest::addColumn<std::function<Request*()>>("make");
        QTest::addColumn<int>("body");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("errorLines");

        const std::function<Request*()> status = [] {
            auto* r = new StatusRequest();
            r->addCredentialHeaders();
            r->setStatusHeader();
            return r;
        };
        const std::function<Request*()> updates = [] { return new UpdatesRequest(); };
        const std::function<Request*()> activity = [] { return new ActivityReportRequest(); };
        const int none = QNetworkReply::NoError;
        const int canceled = QNetworkReply::OperationCanceledError;
        const QString declared =
            "ERROR: Request: refused the reply: the reply declares 3221225472 bytes, over "
            "the limit of 1048576";
        const QString endless =
            "ERROR: Request: refused the reply: the reply body passed the limit of 1048576 bytes";
        const QStringList notState{
            "ERROR: DVState::tryParseJson - Unexpected payload shape: max_vpn_connections",
            "ERROR: LocalStateHolder::updateDVState failed to parse DVState"};

        // A status document that does not parse is the state holder's to report; the default
        // post-processing still succeeds.
        QTest::newRow("status, deep") << status << int(Body::Deep) << true << none << notState;
        QTest::newRow("status, declared")
            << status << int(Body::Declared) << false << canceled << QStringList{declared};
        QTest::newRow("status, endless")
            << status << int(Body::Endless) << false << canceled << QStringList{endless};
        // An updates reply that is not JSON announces an empty update, as {} does.
        QTest::newRow("updates, deep") << updates << int(Body::Deep) << true << none << QStringList();
        QTest::newRow("updates, declared")
            << updates << int(Body::Declared) << false << canceled << QStringList{declared};
        QTest::newRow("updates, endless")
            << updates << int(Body::Endless) << false << canceled << QStringList{endless};
        // The transfer itself went well, so the error is NoError and the failure comes from
        // post-processing, which logs the whole raw body: all million brackets.
        QTest::newRow("activity, deep")
            << activity << int(Body::Deep) << false << none
            << QStringList{"ERROR: ActivityReportResponse::postProcess - active field not a bool",
                           "ERROR: Response::process - Post-processing of response failed. Raw response: " +
                               QString(1000000, '[')};
        QTest::newRow("activity, declared")
            << activity << int(Body::Declared) << false << canceled << QStringList{declared};
        QTest::newRow("activity, endless")
            << activity << int(Body::Endless) << false << canceled << QStringList{endless};
    }

    void hostileReply()
    {
        QFETCH(std::function<Request*()>, make);
        QFETCH(int, body);
        QFETCH(bool, succeeds);
        QFETCH(int, error);
        QFETCH(QStringList, errorLines);
        m_body = Body(body);
        std::unique_ptr<Request> request(make());
        QSignalSpy succeeded(request.get(), &Request::sig_RequestSucceeded);
        QSignalSpy failed(request.get(), &Request::sig_RequestFailed);
        QSignalSpy announced(EventAggregator::instance(), &EventAggregator::sig_updateAvailable);

        LogCapture log;
        // VmHWM is the highest resident size so far and does not fall when memory is freed, so a
        // short spike between the two readings shows up too. The server runs in this process, and
        // its memory is part of the figure.
        const qint64 peakBefore = residentKiB("VmHWM:");
        request->send();
        QTRY_COMPARE_WITH_TIMEOUT(succeeded.count() + failed.count(), 1, 20000);
        const qint64 peakAfter = residentKiB("VmHWM:");

        QCOMPARE(succeeded.count(), succeeds ? 1 : 0);
        if (!succeeds)
            QCOMPARE(int(failed.at(0).at(0).value<QNetworkReply::NetworkError>()), error);
        QCOMPARE(log.entries().filter(QRegularExpression("^ERROR: ")), errorLines);
        // Deep JSON is treated like text that is not JSON, so the updates call announces an update
        // with empty fields; the other rows must announce nothing.
        if (body == int(Body::Deep) && qobject_cast<UpdatesRequest*>(request.get())) {
            QCOMPARE(announced.count(), 1);
            QCOMPARE(announced.at(0).at(0).toString(), QStringLiteral("KEY0,#KEY1,#KEY2,#KEY3,#KEY4,0#"));
        } else {
            QCOMPARE(announced.count(), 0);
        }
        // A refused transfer must also be over, not just reported: none may be left running once
        // the end has been signalled.
        QCOMPARE(request->transfersInFlight(), 0);
        // A body that is cut off at 1 MiB leaves the peak memory far below what holding it whole
        // would take; normal growth here is a few MiB.
        qInfo("the server sent %lld KiB; peak resident memory grew by %lld KiB", m_sent.load() / 1024,
              peakAfter - peakBefore);
        // The bound of 64 * 1024 KiB is 64 MiB: wide room above the 1 MiB limit, yet far under the
        // declared 3 GiB.
        QVERIFY2(peakAfter - peakBefore < 64 * 1024, qPrintable(QString::number(peakAfter - peakBefore)));
    }
};

QTEST_GUILESS_MAIN(TestHostileBackend)
#include "tst_hostilebackend.moc"
