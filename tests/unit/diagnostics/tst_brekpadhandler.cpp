/*
 * Plays the error-report backend with a local HTTPS server and checks which reports reach it and
 * which dump files are left on disk. The order of the slots matters: initTestCase directs uploads
 * and temporary files to this test, the first test installs the process-wide handler, and the next
 * two write dumps through it. The pruning test works on folders of its own and needs none of that.
 */
#include "LogCapture.h"
#include "TestHttpsServer.h"
#include "diagnostics/BrekpadHandler.h"
#include "net/BackendConfig.h"
#include "platform/CrashHandlerAdaptor.h"

#include <QtNetwork>
#include <QtTest>

#include <httplib.h>
#include <rapidjson/document.h>

// The crash handler set up inside this process: a second set-up is reported and changes nothing,
// and a dump written through the installed handler is reported by the reporting thread while the
// calling thread waits.
class TestBrekpadHandler : public QObject
{
    Q_OBJECT
    TestHttpsServer m_backend;
    // A member rather than a local, because the installed handler goes on using its dump folder in
    // here across several slots.
    QTemporaryDir m_tmp;

    // Gives a visible marker for a body that is not an object or has no such string, so the
    // comparison fails with a readable value. The checks run in this order because rapidjson
    // asserts when a member is looked up in a non-object or read as the wrong type.
    QString member(const QByteArray& body, const char* name)
    {
        rapidjson::Document report;
        report.Parse(body.constData(), body.size());
        if (!report.IsObject() || !report.HasMember(name) || !report[name].IsString())
            return QStringLiteral("<missing>");
        return QString::fromUtf8(report[name].GetString());
    }

private slots:
    void initTestCase()
    {
        m_backend.server().Post("/api/error_report", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        QVERIFY(m_backend.start());
        qputenv("DRAVIK_BACKEND_URL", m_backend.baseUrl().toLatin1());
        qputenv("DRAVIK_BACKEND_CA", m_backend.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        // The dump folder lands in the system temporary folder: keep it inside this test's folder.
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    }

    void secondInitIsReportedAndChangesNothing()
    {
        QVERIFY(!BrekpadHandler::instance());
        // Without an installed handler there is nothing to write a dump, and the answer is false.
        // This can be tested only before the first init.
        QVERIFY(!platform::CrashHandlerAdaptor::writeDumpNow());
        BrekpadHandler::init("daemon");
        BrekpadHandler* first = BrekpadHandler::instance();
        QVERIFY(first);
        const QString dumpFolder = first->dumpFolder();
        // The slash keeps a sibling folder whose name merely begins the same from matching.
        QVERIFY(dumpFolder.startsWith(m_tmp.path() + '/'));
        QVERIFY(QFileInfo(dumpFolder).isDir());

        LogCapture log;
        BrekpadHandler::init("other");
        QCOMPARE(log.entries(), QStringList{"ERROR: Exception in BrekpadHandler, already initiliazed"});
        // Uploaded on the reporting thread; the server lists a request before it has read its body.
        QTRY_VERIFY(m_backend.requests().size() == 1 && !m_backend.requests().first().body.isEmpty());
        const QByteArray body = m_backend.requests().first().body;
        QCOMPARE(member(body, "error_message"),
                 QStringLiteral("Exception in BrekpadHandler, already initiliazed"));
        // The field has to be present but empty: an absent one would come back as the marker from
        // member().
        QCOMPARE(member(body, "minidump_content"), QString());
        QCOMPARE(BrekpadHandler::instance(), first);
        QCOMPARE(first->dumpFolder(), dumpFolder);
        QCOMPARE(first->reportContext().appName(), QStringLiteral("daemon"));
    }

    void dumpIsReportedByTheFirstInstallation()
    {
        // Drops the report of the previous slot, so the count of one below belongs to this dump.
        m_backend.clearRequests();
        QVERIFY(platform::CrashHandlerAdaptor::writeDumpNow());

        const QDir folder(BrekpadHandler::instance()->dumpFolder());
        const QStringList dumps = folder.entryList({"*.dmp"}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        QFile dump(folder.filePath(dumps.first()));
        QVERIFY(dump.open(QIODevice::ReadOnly));
        const QByteArray bytes = dump.readAll();
        QVERIFY(bytes.startsWith("MDMP"));

        // Compared without retrying, since writeDumpNow returns only after the upload has ended.
        QCOMPARE(m_backend.requests().size(), 1);
        const QByteArray body = m_backend.requests().first().body;
        QCOMPARE(member(body, "error_message"), QStringLiteral("Uncaught exception."));
        QCOMPARE(member(body, "app_name"), QStringLiteral("daemon"));
        // The report carries the dump as base64; decoded, it must equal the file byte for byte.
        QCOMPARE(QByteArray::fromBase64(member(body, "minidump_content").toLatin1()), bytes);
    }

    void failedUploadIsAnsweredFalse()
    {
        // Listening briefly yields a port number that nothing serves once it is closed, so the
        // connection is refused. The URL is built before close(), after which serverPort() would
        // be 0.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        // Only the environment changes here, so the test passes only if the address is read anew
        // for a report.
        qputenv("DRAVIK_BACKEND_URL",
                QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort()).toLatin1());
        closed.close();
        QVERIFY(!platform::CrashHandlerAdaptor::writeDumpNow());
    }

    // A service's own dump folder keeps only the newest dumps; other files stay.
    void pruneKeepsTheNewest_data()
    {
        QTest::addColumn<int>("dumps");
        QTest::addColumn<int>("keep");
        QTest::newRow("fewer than kept") << 3 << 5;
        QTest::newRow("as many as kept") << 5 << 5;
        QTest::newRow("crash loop") << 9 << 5;
        QTest::newRow("keep none") << 2 << 0;
    }

    void pruneKeepsTheNewest()
    {
        QFETCH(int, dumps);
        QFETCH(int, keep);
        QTemporaryDir folder;
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        QStringList expected;
        for (int i = 0; i < dumps; ++i) {
            // Names in another order than times: the time decides.
            const QString name = QStringLiteral("%1.dmp").arg(QChar('z' - i));
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setFileTime(base.addSecs(60 * i), QFileDevice::FileModificationTime));
            // With 9 dumps and 5 to keep, indices 4 to 8 remain, which are v down to r. With 3 and
            // 5 the bound is -2 and all are expected.
            if (i >= dumps - keep)
                expected << name;
        }
        // Created last and without the .dmp ending, it must survive even when no dumps are kept.
        QFile other(folder.filePath("notes.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();

        BrekpadHandler::pruneDumps(folder.path(), keep);
        QStringList left = QDir(folder.path()).entryList({"*.dmp"}, QDir::Files);
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(left, expected);
        QVERIFY(other.exists());
    }
};

QTEST_GUILESS_MAIN(TestBrekpadHandler)
#include "tst_brekpadhandler.moc"
