/*
 * Checks error reports from their JSON text, through the HTTPS upload, to the limits on how many
 * go out. Two loopback servers stand by: one whose CA file is put in the environment and one whose
 * CA is not. A case picks its target by setting DRAVIK_BACKEND_URL just before it sends, and
 * init() points it back at the first server. The early cases use ErrorReport directly, the later
 * ones go through the CustomErrorHandler singleton, whose uploads need the test's event loop to
 * run. The gate cases feed invented times to a ReportGate of their own and touch neither server
 * nor clock.
 */
#include "LogCapture.h"
#include "TestHttpsServer.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/ErrorReport.h"
#include "diagnostics/ReportContext.h"
#include "diagnostics/ReportGate.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "state/LocalStateHolder.h"

#include <QtNetwork>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <memory>

#include <sys/resource.h>

namespace {
const char* const kPath = "/api/error_report";
// The Logger's clock is pinned to this moment, so log lines carry the stamp [2016-05-14T09:03:27Z]
// and the daily file is named 14_05_2016.log on whatever day the tests run.
const QDateTime kLoggerNow = QDateTime::fromString("2016-05-14T09:03:27Z", Qt::ISODate);

// Expected bodies are written with ' for " and name the build's revision as REV.
QByteArray json(QByteArray text)
{
    // Replaces every apostrophe and every upper-case REV in the text, so only fixed pieces of a
    // body may pass through here. A message or log text that holds either would be altered;
    // 'git_rev' stays intact because the match is case-sensitive.
    return text.replace('\'', '"').replace("REV", ReportContext(QString()).sourceRevision().toLatin1());
}
} // namespace

// Error reports: the exact body, its upload to a real HTTPS server on loopback, the log text, and
// the hand-over of reported error conditions. The Logger is process-wide: the cases build on each
// other in the order below.
class TestErrorReport : public QObject
{
    Q_OBJECT
    TestHttpsServer m_backend;
    // Its CA file is not given to the backend settings, so its certificate is unknown to the
    // client.
    std::unique_ptr<TestHttpsServer> m_stranger;
    // Written by the test and read in the request handler, which httplib runs on a thread of its
    // own, hence atomic.
    std::atomic<int> m_status{200};
    QTemporaryDir m_logs;

    QDir logFolder(const QString& name)
    {
        QDir(m_logs.path()).mkpath(name);
        return QDir(m_logs.filePath(name));
    }

    // Valid only while the Logger uses kLoggerNow: the day in the file name is written out here,
    // not computed.
    QString todaysLog(const QString& name)
    {
        return m_logs.filePath(name + QStringLiteral("/log/14_05_2016.log"));
    }

private slots:
    void initTestCase()
    {
        // The handler reads m_status at each request, so a case changes the reply by assigning the
        // member and need not register a new handler.
        m_backend.server().Post(kPath, [this](const httplib::Request&, httplib::Response& res) {
            res.status = m_status;
            res.set_content("{}", "application/json");
        });
        QVERIFY(m_backend.start());
        m_stranger = std::make_unique<TestHttpsServer>(true);
        m_stranger->server().Post(kPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        QVERIFY(m_stranger->start());
        // The CA path goes into the environment before applyBackendDevelopmentSettings() is
        // called, and it can only be known once the server object exists. Only the first server's
        // file is named here.
        qputenv("DRAVIK_BACKEND_CA", m_backend.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        Logger::instance()->setClock([] { return kLoggerNow; });
    }

    // Qt Test runs this before each test function and again before each data row. It undoes what a
    // case may have left behind: another backend URL, a failing status, shortened limits. Emptying
    // the request list lets a case expect exactly one request.
    void init()
    {
        qputenv("DRAVIK_BACKEND_URL", m_backend.baseUrl().toLatin1());
        m_backend.clearRequests();
        m_status = 200;
        CustomErrorHandler::instance()->setReportLimits(ReportLimits());
    }

    void revisionIsFortyHexDigits()
    {
        QVERIFY(
            QRegularExpression("^[0-9a-f]{40}$").match(ReportContext("daemon").sourceRevision()).hasMatch());
        // The expected bodies below spell out 'build_type':'release', so they can match only in a
        // build where this check holds.
        QCOMPARE(ReportContext("daemon").buildType(), QStringLiteral("release"));
    }

    void body_data()
    {
        QTest::addColumn<QString>("minidump");
        QTest::addColumn<QDateTime>("startedAt");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logs");
        QTest::addColumn<int>("clientId");
        QTest::addColumn<int>("userId");
        QTest::addColumn<QByteArray>("expected");

        // Without a session both ids are -1, and an absent minidump is still written as an empty
        // string, not left out of the body.
        QTest::newRow("reported error, no session")
            << QString() << kLoggerNow << "Exception in SocketUtils, Could not find open port on the machine."
            << "%23LOG%23%23LOG%23" << -1 << -1
            << QByteArray(
                   "{'minidump_content':'','started_at_utc':'Sat May 14 09:03:27 2016 GMT',"
                   "'git_rev':'REV','app_name':'daemon','build_type':'release',"
                   "'error_message':'Exception in SocketUtils, Could not find open port on the machine.',"
                   "'error_logs':'%23LOG%23%23LOG%23','client_id':-1,'user_id':-1}");
        // Uses a start time other than the Logger's, with a one-digit day: 5 January appears as
        // 'Jan 5', without a leading zero or a second space, while the time keeps its zeros as
        // 00:00:07.
        QTest::newRow("crash of a signed-in user")
            << "TURNUJOnAAA=" << QDateTime::fromString("2015-01-05T00:00:07Z", Qt::ISODate)
            << "Uncaught exception."
            << "%23LOG%23%5Bx%5D%23LOG%23%5Bx%5D" << 7 << 42
            << QByteArray(
                   "{'minidump_content':'TURNUJOnAAA=','started_at_utc':'Mon Jan 5 00:00:07 2015 GMT',"
                   "'git_rev':'REV','app_name':'daemon','build_type':'release',"
                   "'error_message':'Uncaught exception.','error_logs':'%23LOG%23%5Bx%5D%23LOG%23%5Bx%5D',"
                   "'client_id':7,'user_id':42}");
        QTest::newRow("message escaped as JSON")
            << QString() << kLoggerNow << QString::fromUtf8("a \"b\" \\ c\nd\te\x01 ü€") << QString() << 0
            << 2147483647
            << QByteArray("{'minidump_content':'','started_at_utc':'Sat May 14 09:03:27 2016 GMT',"
                          "'git_rev':'REV','app_name':'daemon','build_type':'release',"
                          "\"error_message\":\"a \\\"b\\\" \\\\ c\\nd\\te\\u0001 \xc3\xbc\xe2\x82\xac\","
                          "'error_logs':'','client_id':0,'user_id':2147483647}");
    }

    void body()
    {
        QFETCH(QString, minidump);
        QFETCH(QDateTime, startedAt);
        QFETCH(QString, message);
        QFETCH(QString, logs);
        QFETCH(int, clientId);
        QFETCH(int, userId);
        QFETCH(QByteArray, expected);

        const ErrorReport report(minidump, ReportContext("daemon", startedAt), message, logs, clientId,
                                 userId);
        // Compares bytes, not parsed JSON, so the order of the fields and the absence of spaces
        // between them are part of what is fixed here.
        QCOMPARE(report.body(), json(expected));
    }

    void sendPostsTheBody()
    {
        const ErrorReport report("AAEC", ReportContext("daemon"), "m", "%23LOG%23%23LOG%23", 1, 2);
        QVERIFY(report.send());
        const QList<TestHttpsServer::Received> received = m_backend.requests();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().method, QStringLiteral("POST"));
        QCOMPARE(received.first().path, QString(kPath));
        QCOMPARE(received.first().headers.value("content-type"), QStringLiteral("application/json"));
        // No header of the upload may start with "x-". The prefix test, like the content-type
        // lookup above, relies on the recorded names being lower case.
        for (const QString& name : received.first().headers.keys())
            QVERIFY2(!name.startsWith("x-"), qPrintable(name));
        // Calls body() again after the upload, so the text must not change between calls; a start
        // time read anew each time could differ here.
        QCOMPARE(received.first().body, report.body());
    }

    // The status matters only for the "backend" row. The stranger would answer 200, so there the
    // failure has to come from the certificate, and in the "closed" row there is no server to
    // answer at all.
    void sendFails_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("status");
        QTest::newRow("backend rejects") << "backend" << 500;
        QTest::newRow("unknown certificate") << "stranger" << 200;
        QTest::newRow("nobody listening") << "closed" << 200;
    }

    void sendFails()
    {
        QFETCH(QString, where);
        QFETCH(int, status);
        m_status = status;
        QString url = m_backend.baseUrl();
        if (where == "stranger")
            url = m_stranger->baseUrl();
        if (where == "closed") {
            // Listening without a port number makes the system pick a free one. The server is
            // destroyed at the end of this block, so the port is known but nobody listens on it
            // when the report is sent.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            url = QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort());
        }
        qputenv("DRAVIK_BACKEND_URL", url.toLatin1());
        QVERIFY(!ErrorReport("", ReportContext("daemon"), "m", "", -1, -1).send());
    }

    // A backend that accepts the connection and never answers: the upload gives up.
    void uploadGivesUpWhenNobodyAnswers()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QSignalSpy accepted(&silent, &QTcpServer::newConnection);
        qputenv("DRAVIK_BACKEND_URL",
                QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()).toLatin1());
        QVERIFY(!ErrorReport("", ReportContext("daemon"), "m", "", -1, -1).send(300));
        // newConnection is emitted while this thread processes events, so a count of 1 straight
        // after send() shows that send() lets events run while it waits, and that it connected
        // once without a second try.
        QCOMPARE(accepted.count(), 1);
        // Checks only the constant; the call above passes 300 ms so that the case need not wait
        // half a minute.
        QCOMPARE(ErrorReport::kUploadTimeoutMs, 30000);
    }

    // Out of descriptors the network layer cannot start: the report is given up, the process lives on.
    void uploadGivesUpWithoutDescriptors()
    {
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again without privileges, and descriptors that are already open go on working.
        none.rlim_cur = 0;
        LogCapture log;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
        const bool sent = ErrorReport("", ReportContext("daemon"), "m", "", -1, -1).send();
        // The limit is restored before the result is checked: a failing QVERIFY returns from the
        // function at once and would leave the later cases without descriptors.
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(!sent);
        QCOMPARE(log.entries(),
                 QStringList{"ERROR: ErrorReport::send - no file descriptors left, the report is not sent"});
        QVERIFY(m_backend.requests().isEmpty());
    }

    // This is the first folder the process registers, and its lines do not show up in the
    // collected text. What remains is the marker #LOG#, percent-encoded as %23LOG%23, and the
    // whole text stands twice in a row.
    void logTextBeforeASecondFolder()
    {
        Logger::instance()->startLogging(logFolder("common"), "daemon");
        QCOMPARE(collectErrorLogs(), QStringLiteral("%23LOG%23%23LOG%23"));
    }

    // The text is encoded once and then repeated, as once + once shows: '[' becomes %5B, not
    // %255B. The folder "user" is the second one registered, so its file is read: first the line
    // startLogging() wrote itself, then the one logged here, joined without a separator. ü turns
    // into its two UTF-8 bytes %C3%BC, while ~-._ stay unencoded.
    void logTextIsPercentEncodedTwice()
    {
        Logger::instance()->startLogging(logFolder("user"), "daemon");
        logInfo(QString::fromUtf8("say \"hi\" ü~-._"));
        const QString started =
            QStringLiteral("[2016-05-14T09:03:27Z] INFO: Starting logging at ") + todaysLog("user");
        const QString once =
            QStringLiteral("%23LOG%23") + QString::fromLatin1(QUrl::toPercentEncoding(started)) +
            QStringLiteral("%5B2016-05-14T09%3A03%3A27Z%5D%20INFO%3A%20say%20%22hi%22%20%C3%BC~-._");
        QCOMPARE(collectErrorLogs(), once + once);

        // Collecting does not end file logging.
        logInfo("after the report");
        QFile file(todaysLog("user"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().endsWith("INFO: after the report\n"));
    }

    void handleReportsTheErrorCondition_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("ids");
        QTest::newRow("plain exception, no session")
            << false << true << "Unknown dravik exception." << QByteArray("'client_id':-1,'user_id':-1}");
        QTest::newRow("custom exception, signed-in user")
            << true << false << "Exception in SilentUpdater::on_updateAvailable, Unable to parse update."
            << QByteArray("'client_id':7,'user_id':42}");
    }

    void handleReportsTheErrorCondition()
    {
        QFETCH(bool, session);
        QFETCH(bool, plain);
        QFETCH(QString, message);
        QFETCH(QByteArray, ids);
        // The user id comes first and the client id second, the reverse of their order in the
        // body, where the expected text is 'client_id':7,'user_id':42.
        if (session)
            LocalStateHolder::create(42, 7, "pw");

        LogCapture log;
        QSignalSpy aborted(CustomErrorHandler::instance(), &CustomErrorHandler::sig_abortExec);
        // The body holds whole seconds, so the range is widened by a second on both sides. A
        // report made at 12:00:05.400 says 12:00:05, which would lie before an unwidened start of
        // 12:00:05.300. The start time is real time, not the Logger's pinned clock.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        CustomErrorHandler::instance()->handle(
            plain ? new DVException()
                  : new DVCustomException("SilentUpdater::on_updateAvailable", "Unable to parse update."));
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        const QString logs = collectErrorLogs(); // nothing has been logged since the report collected
        if (session)
            LocalStateHolder::destroy();

        QCOMPARE(log.entries(), QStringList{"ERROR: " + message});
        QCOMPARE(aborted.count(), 1);
        // The error line is already part of the collected text, so handle() has to log the message
        // before it collects the logs for the report.
        QVERIFY(logs.contains(QUrl::toPercentEncoding("ERROR: " + message)));

        // The report was made before the handler returned (with the session of that moment) and is
        // uploaded afterwards.
        QTRY_COMPARE(CustomErrorHandler::instance()->pendingReports(), 0);
        const QList<TestHttpsServer::Received> received = m_backend.requests();
        QCOMPARE(received.size(), 1);
        const QByteArray body = received.first().body;
        // The start time is the one field that cannot be known beforehand. It is cut out of the
        // received body, checked against the range and then put into the expected text.
        const QRegularExpressionMatch start =
            QRegularExpression("\"started_at_utc\":\"([^\"]*)\"").match(body);
        QVERIFY(start.hasMatch());
        const QDateTime startedAt = QDateTime::fromString(start.captured(1), Qt::TextDate);
        QVERIFY2(startedAt >= before && startedAt <= after, qPrintable(start.captured(1)));
        // Message and logs are joined in outside json(), which would rewrite an apostrophe or REV
        // in them.
        QCOMPARE(body,
                 json("{'minidump_content':'','started_at_utc':'") + start.captured(1).toLatin1() +
                     json("','git_rev':'REV','app_name':'daemon','build_type':'release','error_message':'") +
                     message.toUtf8() + json("','error_logs':'") + logs.toLatin1() + json("',") + json(ids));
    }

    // The handler returns while the backend has not answered; the upload gives up after its limit.
    void handleDoesNotWaitForTheUpload()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        qputenv("DRAVIK_BACKEND_URL",
                QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()).toLatin1());
        ReportLimits limits;
        limits.uploadTimeoutMs = 300;
        CustomErrorHandler::instance()->setReportLimits(limits);

        // The two messages differ, so the second is not dropped as a repeat. The pending count of
        // 2 takes in the report being uploaded as well as the one waiting behind it.
        CustomErrorHandler::instance()->handle(new DVCustomException("Silent", "first"));
        CustomErrorHandler::instance()->handle(new DVCustomException("Silent", "second"));
        QCOMPARE(CustomErrorHandler::instance()->pendingReports(), 2);
        QSignalSpy accepted(&silent, &QTcpServer::newConnection);
        // The uploads progress while this macro runs the event loop. At 300 ms each, two of them
        // end long before the 10 seconds allowed.
        QTRY_COMPARE_WITH_TIMEOUT(CustomErrorHandler::instance()->pendingReports(), 0, 10000);
        QVERIFY(accepted.count() >= 1);
    }

    // Against a backend that never answers, one upload is on its way and five more wait; further
    // reports are dropped and counted when the window ends.
    void waitingReportsAreBounded()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        qputenv("DRAVIK_BACKEND_URL",
                QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()).toLatin1());
        ReportLimits limits;
        limits.reportsPerWindow = 100; // only the queue limits here
        limits.windowMs = 1000;
        limits.uploadTimeoutMs = 1000;
        CustomErrorHandler::instance()->setReportLimits(limits);
        LogCapture log;

        // Eight different messages, so none counts as a repeat: report 0 is on its way, 1 to 5
        // wait, and 6 and 7 find the queue full. That gives 6 pending and the 2 dropped ones in
        // the summary line, where the 1000 ms window reads as 1 s.
        for (int i = 0; i < 8; ++i)
            CustomErrorHandler::instance()->handle(new DVCustomException("Silent", QByteArray::number(i)));
        QCOMPARE(CustomErrorHandler::instance()->pendingReports(), 6);
        QVERIFY(
            log.waitFor("INFO: CustomErrorHandler: 2 error reports not sent (0 repeated within 1 s, 0 over "
                        "the limit of 100 in 1 s, 2 with the upload queue full)") >= 0);
        // Six uploads one after another, each giving up after 1000 ms, take about six seconds; the
        // limit leaves room for slow machines.
        QTRY_COMPARE_WITH_TIMEOUT(CustomErrorHandler::instance()->pendingReports(), 0, 20000);
    }

    // Which reports are sent: each row is a sequence of "message@ms" with the queue's room
    // ("!" at the end: no room), and the verdicts expected for them.
    void gate_data()
    {
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QString>("verdicts");   // S send, R repeated, L over the limit, Q queue full
        QTest::addColumn<QList<int>>("dropped"); // repeated, over limit, queue full

        // The default window is 60000 ms. At 59999 the second "a" is still a repeat, while "b" at
        // the same moment is a different message and goes out.
        QTest::newRow("a repeat within the window is dropped")
            << QStringList{"a@0", "a@59999", "b@59999"} << "SRS" << QList<int>{1, 0, 0};
        // At exactly 60000 ms the window is over. The second sending starts a new one, so the "a"
        // one millisecond later is a repeat again.
        QTest::newRow("a repeat after the window is sent again")
            << QStringList{"a@0", "a@60000", "a@60001"} << "SSR" << QList<int>{1, 0, 0};
        // Reports 1 to 5 use up the limit, so 6 and 7 are dropped. At 60000 the first sending is a
        // full window old, and 8 and 9 go out.
        QTest::newRow("five reports a window")
            << QStringList{"1@0", "2@1", "3@2", "4@3", "5@4", "6@5", "7@59999", "8@60000", "9@60003"}
            << "SSSSSLLSS" << QList<int>{0, 2, 0};
        // The "a" at 2 ms is a repeat and also finds no room. It is counted once, as repeated, so
        // the counts are 1 and 1 and not 1 and 2.
        QTest::newRow("a full queue drops, a repeat is told first")
            << QStringList{"a@0", "b@1!", "a@2!", "c@3"} << "SQRS" << QList<int>{1, 0, 1};
    }

    void gate()
    {
        QFETCH(QStringList, reports);
        QFETCH(QString, verdicts);
        QFETCH(QList<int>, dropped);

        ReportGate gate;
        QString seen;
        for (QString report : reports) {
            // Takes a step apart: "b@1!" gives the message "b", the time 1 and no room. A message
            // in these rows may therefore contain neither '@' nor '!'.
            const bool room = !report.endsWith('!');
            report.remove('!');
            const QString message = report.section('@', 0, 0);
            const qint64 at = report.section('@', 1).toLongLong();
            // Indexed by the value admit() returns, so the letters must stay in the order of its
            // enumerators; a fifth verdict would need a fifth letter here.
            const char letter[] = {'S', 'R', 'L', 'Q'};
            seen += QLatin1Char(letter[int(gate.admit(message, at, room))]);
        }
        QCOMPARE(seen, verdicts);
        const ReportGate::Dropped counted = gate.takeDropped();
        QCOMPARE((QList<int>{counted.repeated, counted.overLimit, counted.queueFull}), dropped);
        // Taking the counts also resets them, so a second call finds nothing and no dropped report
        // is told twice.
        QCOMPARE(gate.takeDropped().total(), 0);
    }
};

// Creates a QCoreApplication without a GUI; the event loop the uploads need depends on it.
QTEST_GUILESS_MAIN(TestErrorReport)
#include "tst_errorreport.moc"
