/*
 * Checks how replies from a planned server become results, announcements and log lines. For the
 * endpoint tests a data row plans one reply, the request is sent, and the test waits for a success
 * or failure signal before it looks at the response, the announced text and the captured log. The
 * remaining tests leave the network out: the announced text is a list of key,value entries that
 * Update writes and parses, and the same form is what the data store keeps in a file. The
 * environment variables for the test server are set before the backend settings are applied.
 */
#include "LogCapture.h"
#include "PlannedBackend.h"
#include "TestFolders.h"
#include "backend/ActivityReportRequest.h"
#include "backend/Deserializer.h"
#include "backend/Update.h"
#include "backend/UpdatesRequest.h"
#include "net/BackendConfig.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"
#include "store/TextFiles.h"

#include <QtNetwork>
#include <QtTest>

using Reply = PlannedBackend::Reply;
Q_DECLARE_METATYPE(PlannedBackend::Reply)

namespace {
const char* const kExampleText = "KEY0,0.0.15#KEY1,#KEY2,dl%2Fi.exe#KEY3,New%2C%20big#KEY4,1#";
const char* const kEmptyText = "KEY0,#KEY1,#KEY2,#KEY3,#KEY4,0#";
const char* const kPostProcessFailed =
    "ERROR: Response::process - Post-processing of response failed. Raw response: ";
} // namespace

// The two endpoints with their own responses (activity and updates), the update's text form and
// its reader, and the scheduled update kept by the data store.
class TestEndpoints : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    PlannedBackend m_backend;

private slots:
    void initTestCase()
    {
        // QSignalSpy stores signal arguments by meta type; the failed signal's error is read back
        // from the spy below.
        qRegisterMetaType<QNetworkReply::NetworkError>();
        QVERIFY(m_backend.start());
        qputenv("DRAVIK_BACKEND_URL", m_backend.server().baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", m_backend.server().caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        LocalStateHolder::create(4, 44, "pw");
    }

    // Qt Test calls this before each test function and each data row, so that a plan left by one
    // row does not reach the next.
    void init() { m_backend.reset(); }

    void activity_data()
    {
        QTest::addColumn<bool>("afterInactive"); // a first reply has already said "not active"
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QStringList>("errorLines");

        QTest::newRow("false") << false << Reply{200, "{\"is_active\":false}"} << true << false
                               << QStringList();
        QTest::newRow("true") << true << Reply{200, "{\"is_active\":true}"} << true << true << QStringList();
        // The earlier reply said inactive, yet active is expected: a reply that cannot be read
        // puts the answer back to active instead of keeping the old one. Without that first reply
        // the default alone would satisfy the row.
        QTest::newRow("not a bool")
            << true << Reply{200, "{\"is_active\":\"no\"}"} << false << true
            << QStringList{"ERROR: ActivityReportResponse::postProcess - active field not a bool",
                           kPostProcessFailed + QString("{\"is_active\":\"no\"}")};
        QTest::newRow("missing")
            << true << Reply{200, "{}"} << false << true
            << QStringList{"ERROR: ActivityReportResponse::postProcess - active field not a bool",
                           kPostProcessFailed + QString("{}")};
        // An empty body counts as success and leaves the client active, without the error that {}
        // gives.
        QTest::newRow("empty body") << false << Reply{200, ""} << true << true << QStringList();
        QTest::newRow("403") << false << Reply{403, "{\"is_active\":false}"} << false << true
                             << QStringList();
    }

    void activity()
    {
        QFETCH(bool, afterInactive);
        QFETCH(Reply, reply);
        QFETCH(bool, succeeds);
        QFETCH(bool, active);
        QFETCH(QStringList, errorLines);

        ActivityReportRequest request;
        QSignalSpy succeeded(&request, &Request::sig_RequestSucceeded);
        QSignalSpy failed(&request, &Request::sig_RequestFailed);
        if (afterInactive) {
            m_backend.plan({{200, "{\"is_active\":false}"}});
            request.send();
            QTRY_COMPARE(succeeded.count(), 1);
            succeeded.clear();
        }
        m_backend.plan({reply});
        // Capturing starts after the preparing reply, so only lines from the reply under test are
        // compared.
        LogCapture log;
        request.send();
        QTRY_COMPARE(succeeded.count() + failed.count(), 1);
        QCOMPARE(succeeded.count(), succeeds ? 1 : 0);
        // A status 200 that still fails was turned down in post-processing, so the signal carries
        // NoError; for a 403 the error code is not checked.
        if (!succeeds && reply.status == 200)
            QCOMPARE(failed.at(0).at(0).value<QNetworkReply::NetworkError>(), QNetworkReply::NoError);
        QCOMPARE(static_cast<ActivityReportResponse*>(request.response())->isActive(), active);
        QCOMPARE(log.entries().filter(QRegularExpression("^ERROR: ")), errorLines);
    }

    void updatesAnnounced_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QStringList>("announced");

        QTest::newRow("full") << Reply{200,
                                       "{\"latest_client_version\":\"0.0.15\",\"download_url\":\"dl/i.exe\","
                                       "\"friendly_name\":\"New, big\",\"compulsory_upgrade\":true}"}
                              << true << QStringList{kExampleText};
        QTest::newRow("{}") << Reply{200, "{}"} << true << QStringList{kEmptyText};
        QTest::newRow("not JSON") << Reply{200, "<html>"} << true << QStringList{kEmptyText};
        // Unlike {} or text that is not JSON, an empty body announces nothing, though the request
        // succeeds.
        QTest::newRow("empty body") << Reply{200, ""} << true << QStringList();
        QTest::newRow("flag as text")
            << Reply{200, "{\"compulsory_upgrade\":\"true\"}"} << true << QStringList{kEmptyText};
        // The number 15 is not converted, so the version stays empty, while the name is kept: its
        // UTF-8 bytes C3 A9, the space and the '#' become %C3%A9%20%231.
        QTest::newRow("version not a string")
            << Reply{200, "{\"latest_client_version\":15,\"friendly_name\":\"\xc3\xa9 #1\"}"} << true
            << QStringList{"KEY0,#KEY1,#KEY2,#KEY3,%C3%A9%20%231#KEY4,0#"};
        QTest::newRow("401") << Reply{401, "{}"} << false << QStringList();
    }

    void updatesAnnounced()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, succeeds);
        QFETCH(QStringList, announced);

        UpdatesRequest request;
        QSignalSpy succeeded(&request, &Request::sig_RequestSucceeded);
        QSignalSpy failed(&request, &Request::sig_RequestFailed);
        QStringList texts;
        bool announcedBeforeSuccess = true;
        QMetaObject::Connection c = connect(EventAggregator::instance(),
                                            &EventAggregator::sig_updateAvailable, [&](const QString& text) {
                                                texts.append(text);
                                                // A functor connected without a context object runs
                                                // directly inside the emit, so the spy's count at
                                                // this moment tells whether the text came before the
                                                // success signal.
                                                announcedBeforeSuccess &= succeeded.isEmpty();
                                            });
        m_backend.plan({reply});
        request.send();
        QTRY_COMPARE(succeeded.count() + failed.count(), 1);
        disconnect(c);
        QCOMPARE(succeeded.count(), succeeds ? 1 : 0);
        QCOMPARE(texts, announced);
        QVERIFY(announcedBeforeSuccess);
    }

    void textForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("compulsory");
        QTest::addColumn<QStringList>("errorLines");

        QTest::newRow("from the backend") << kExampleText << true << "0.0.15"
                                          << "dl/i.exe"
                                          << "New, big" << true << QStringList();
        QTest::newRow("NO UPDATE") << "NO UPDATE" << false << ""
                                   << ""
                                   << "" << false << QStringList();
        // Splitting at '#' gives four pieces here, the last one empty, and that is too few.
        QTest::newRow("three entries") << "KEY0,a#KEY1,#KEY2,b#" << false << ""
                                       << ""
                                       << "" << false << QStringList();
        // The final '#' yields a fifth, empty piece. That is enough to parse, but the piece has no
        // comma, so reading the flag logs an error and gives false.
        QTest::newRow("four entries and a final #")
            << "KEY0,a#KEY1,#KEY2,b#KEY3,c#" << true << "a"
            << "b"
            << "c" << false
            << QStringList{"ERROR: Exception in Deserializer::GetString, invalid key value pair"};
        // The first entry splits into three parts instead of two: it is logged as invalid and the
        // version is left empty, while the other entries are still read.
        QTest::newRow("entry with two commas")
            << "KEY0,a,b#KEY1,#KEY2,u#KEY3,n#KEY4,1#" << true << ""
            << "u"
            << "n" << true
            << QStringList{"ERROR: Exception in Deserializer::GetString, invalid key value pair"};
        // Values are found by position, so other names in place of KEY0 to KEY4 make no
        // difference.
        QTest::newRow("keys ignored") << "X,1#Y,#Z,u#W,n#V,0#" << true << "1"
                                      << "u"
                                      << "n" << false << QStringList();
    }

    void textForm()
    {
        QFETCH(QString, text);
        QFETCH(bool, parses);
        QFETCH(QString, version);
        QFETCH(QString, url);
        QFETCH(QString, name);
        QFETCH(bool, compulsory);
        QFETCH(QStringList, errorLines);

        LogCapture log;
        Update update;
        QCOMPARE(Update::tryParse(text, update), parses);
        QCOMPARE(log.entries(), errorLines);
        if (!parses)
            return;
        QCOMPARE(update.latestClientVersion(), version);
        QCOMPARE(update.downloadUrl(), url);
        QCOMPARE(update.friendlyName(), name);
        QCOMPARE(update.compulsoryUpgrade(), compulsory);
        QVERIFY(update.scheduledTime().isNull());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDateTime>("scheduled");

        QTest::newRow("plain, not scheduled") << "New" << QDateTime();
        QTest::newRow("separators in the value") << "a#b,c%d e+f/g=h" << QDateTime();
        QTest::newRow("non-ASCII, scheduled")
            << QString::fromUtf8("Größer – 新") << QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    }

    void roundTrip()
    {
        QFETCH(QString, name);
        QFETCH(QDateTime, scheduled);

        Update update;
        // Version and address hold separators of the text form as well, so a field written
        // unencoded would split in the wrong place and come back changed.
        update.setLatestClientVersion("0.1.0#rc,1");
        update.setDownloadUrl("https://host/path?a=1&b=2#frag");
        update.setFriendlyName(name);
        update.setCompulsoryUpgrade(true);
        update.setScheduledTime(scheduled);

        LogCapture log;
        Update back;
        QVERIFY(Update::tryParse(update.toText(), back));
        QCOMPARE(back.latestClientVersion(), update.latestClientVersion());
        QCOMPARE(back.downloadUrl(), update.downloadUrl());
        QCOMPARE(back.friendlyName(), name);
        QCOMPARE(back.compulsoryUpgrade(), true);
        QCOMPARE(back.scheduledTime().isNull(), scheduled.isNull());
        // Seconds since the epoch are compared, so the time zone form of the parsed value does not
        // matter and a lost fraction of a second would not be noticed.
        if (!scheduled.isNull())
            QCOMPARE(back.scheduledTime().toSecsSinceEpoch(), scheduled.toSecsSinceEpoch());
        QCOMPARE(log.entries(), QStringList());
    }

    void deserializerEntries()
    {
        const Deserializer d("KEY0,x#KEY1,1#");
        // "KEY0,x", "KEY1,1" and the empty piece after the last '#' make three.
        QCOMPARE(d.Count(), 3);
        QCOMPARE(d.GetString(0), QStringLiteral("x"));
        QVERIFY(d.GetBool(1));
        QVERIFY(!d.GetBool(0));
        QVERIFY(d.GetDateTime(0).isNull());
        LogCapture log;
        // Three equals the count, so it is the first index past the end; it and -1 give an empty
        // string and one error line apiece.
        QCOMPARE(d.GetString(3), QString());
        QCOMPARE(d.GetString(-1), QString());
        const QString invalidIndex = "ERROR: Exception in Deserializer::GetString, invalid index";
        QCOMPARE(log.entries(), QStringList({invalidIndex, invalidIndex}));
    }

    // The store hands back the stored text; the update code parses it.
    void scheduledUpdateFile()
    {
        DataStore* store = DataStore::instance();
        const QString path = store->scheduledUpdatePath();
        QFile::remove(path);
        LogCapture log;
        QString text;
        QVERIFY(!store->getLatestScheduledUpdate(text));
        QCOMPARE(log.entries(),
                 QStringList{"DEBUG: DataStore::getLatestScheduledUpdate: no schedule update found"});

        writeTextFile(path, kExampleText);
        QVERIFY(store->getLatestScheduledUpdate(text));
        QCOMPARE(text, QString::fromLatin1(kExampleText));
        Update update;
        QVERIFY(Update::tryParse(text, update));
        QCOMPARE(update.friendlyName(), QStringLiteral("New, big"));

        store->deleteScheduledUpdate();
        log.clear();
        // After deletion the store still returns true, unlike with a missing file, but the text it
        // hands back no longer parses. A caller therefore has to check tryParse and cannot go by
        // this result alone.
        QVERIFY(store->getLatestScheduledUpdate(text));
        QVERIFY(!Update::tryParse(text, update));
        QCOMPARE(log.entries(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestEndpoints)
#include "tst_endpoints.moc"
