#include "HoldingReportBackend.h"
#include "LogCapture.h"
#include "TestFolders.h"
#include "channel/ServerSocket.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "net/BackendConfig.h"

#include <QtNetwork>
#include <QtTest>

namespace {
const char* const kPing = "DEBUG: ServerSocket::processLineFromSocket: received line: PING";
constexpr int kErrors = 500;
constexpr int kDistinctMessages = 40;
} // namespace

// Hundreds of errors in a second while the backend hangs: the service goes on serving its client,
// and the backend gets the few reports that the limits allow.
class TestReportStorm : public QObject
{
    Q_OBJECT

private slots:
    void stormWhileTheBackendHangs()
    {
        TestFolders folders;
        HoldingReportBackend backend;
        QVERIFY(backend.start());
        qputenv("DRAVIK_BACKEND_URL", backend.server().baseUrl().toLatin1());
        qputenv("DRAVIK_BACKEND_CA", backend.server().caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        // The product's limits, with a window short enough to see its count of dropped reports.
        ReportLimits limits;
        limits.windowMs = 10000;
        CustomErrorHandler::instance()->setReportLimits(limits);

        LogCapture log;
        auto server = std::make_unique<ServerSocket>(0);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server->serverPort());
        QVERIFY(client.waitForConnected(5000));
        client.write("INITIALIZE/42/7/" + QByteArray("pw").toBase64() + "/" + QByteArray("ui").toBase64() +
                     "/99\n");
        QTimer pings;
        connect(&pings, &QTimer::timeout, &client, [&client] { client.write("PING\n"); });
        pings.start(200);

        // 500 errors, 40 different messages, in bursts of 50 every 100 ms.
        int made = 0;
        QTimer storm;
        connect(&storm, &QTimer::timeout, this, [&] {
            for (int i = 0; i < 50 && made < kErrors; ++i, ++made)
                CustomErrorHandler::instance()->handle(
                    new DVCustomException("Storm", QByteArray::number(made % kDistinctMessages)));
            if (made == kErrors)
                storm.stop();
        });
        storm.start(100);
        QTRY_COMPARE_WITH_TIMEOUT(made, kErrors, 30000);

        // The client is served on: its lines are read while the reports wait for the backend.
        const int pingsDuringStorm = log.count(kPing);
        QVERIFY(pingsDuringStorm > 0);
        QTRY_VERIFY_WITH_TIMEOUT(log.count(kPing) >= pingsDuringStorm + 5, 10000);
        QCOMPARE(log.count("ERROR: Exception in Storm, 0"), kErrors / kDistinctMessages + 1);
        // One upload at a time, and that one hangs.
        QCOMPARE(backend.arrived(), 1);
        QCOMPARE(CustomErrorHandler::instance()->pendingReports(), limits.reportsPerWindow);

        backend.release();
        QTRY_COMPARE_WITH_TIMEOUT(CustomErrorHandler::instance()->pendingReports(), 0, 30000);
        QCOMPARE(backend.arrived(), limits.reportsPerWindow);
        QStringList sent;
        for (const QByteArray& body : backend.bodies())
            sent << QJsonDocument::fromJson(body).object().value("error_message").toString();
        QCOMPARE(sent, QStringList({"Exception in Storm, 0", "Exception in Storm, 1", "Exception in Storm, 2",
                                    "Exception in Storm, 3", "Exception in Storm, 4"}));

        // What was not sent is counted once the window is over: the five sent messages came back 60
        // times, the other 435 errors were beyond the five reports of the window.
        QVERIFY(log.waitFor("INFO: CustomErrorHandler: ", 0, 20000) >= 0);
        QVERIFY(log.contains("INFO: CustomErrorHandler: 495 error reports not sent (60 repeated within 10 s, "
                             "435 over the limit of 5 in 10 s, 0 with the upload queue full)"));
        QVERIFY(!log.entries().join('\n').contains("deemed dead"));
        QVERIFY(client.state() == QAbstractSocket::ConnectedState);

        // The server's parts go by deferred deletion.
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_GUILESS_MAIN(TestReportStorm)
#include "tst_reportstorm.moc"
