/*
 * Drives a SilentUpdater through announcements, timer ticks and forced updates against a local
 * HTTPS server that plays the backend and the download site. An announcement is held; a due tick,
 * with a session, asks the activity route, and an inactive user starts the download, which is
 * checked against a signed manifest before the updater process is launched. The updater's folder
 * is empty, so a launch ends in a known error line that the cases wait for. Clock, activity answer
 * and time-outs are set by the test, and cleanup() clears session, stored file and request list
 * between cases.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "TestHttpsServer.h"
#include "TrustedScratch.h"
#include "UpdateSigningKey.h"
#include "backend/Update.h"
#include "channel/ServerSocket.h"
#include "diagnostics/CustomErrorHandler.h"
#include "net/BackendConfig.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"
#include "store/TextFiles.h"
#include "update/SilentUpdater.h"

#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// The answer that the activity route gives next. Cases set it before a tick; the row data carry it
// as int and cast it back.
enum class Activity
{
    Active,
    Inactive,
    ServerError,
    NotBool,
    Late, // answers after the updater's time-out line
};

const char* const kActivityPath = "/api/v1/is_active_client";
const char* const kInstallerPath = "/dl/installer";
const QDateTime kT0 = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
} // namespace

class TestSilentUpdater : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    QTemporaryDir m_work;
    // The updater's folder that the product settings name: a place the service trusts, wherever the
    // sources lie, and empty, so that a launch ends in the process-creation error line.
    TrustedScratch m_updaterFolder{QStringLiteral("silentupdater-updater")};
    TestHttpsServer m_server;
    UpdateSigningKey m_key;
    // The server's handlers read this on their own threads while the test thread sets it, hence
    // the atomic.
    std::atomic<Activity> m_activity{Activity::Active};
    // The updater's idea of now: init() hands it a clock that returns this field, so a case moves
    // time by assigning to it.
    QDateTime m_now = kT0;
    std::unique_ptr<SilentUpdater> m_updater;
    // Ends the wait of the stalled download handler early; set once, when all cases are done.
    std::atomic<bool> m_release{false};

    // Counts exact paths, so a request with a longer path, such as that for
    // installer.manifest.sig, does not add to the installer's number.
    int requestsTo(const QString& path) const
    {
        int n = 0;
        for (const auto& r : m_server.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }

    // The slot is called by name, and the direct connection runs it before this returns, so a case
    // can look at isBusy() on the next line.
    void tick() { QVERIFY(QMetaObject::invokeMethod(m_updater.get(), "on_timerTick", Qt::DirectConnection)); }

    // With the default time the text names no scheduled time, as in an announcement; stored
    // updates pass one.
    QString updateText(const QString& version, const QDateTime& time = QDateTime(),
                       const QString& path = kInstallerPath) const
    {
        Update update;
        update.setLatestClientVersion(version);
        update.setDownloadUrl(m_server.baseUrl() + path);
        update.setFriendlyName("New");
        update.setScheduledTime(time);
        return update.toText();
    }

    void announce(const QString& version, const QDateTime& at)
    {
        // The clock is set first, because the updater stamps an announced update with its own
        // time: replacementRule() expects scheduledTime() to equal the value given here.
        m_now = at;
        EventAggregator::instance()->publishUpdateAvailable(updateText(version));
    }

    // The path lies in the user's folder, so a session must exist before this or store() is used.
    QString storedFile() { return DataStore::instance()->scheduledUpdatePath(); }
    // One minute before T0, so a stored update is due at the first tick.
    void store(const QString& version) { writeTextFile(storedFile(), updateText(version, kT0.addSecs(-60))); }

    // The installers of the offer table: /offer/<route>/installer.
    void serveOffers(const QByteArray& installer)
    {
        auto& server = m_server.server();
        const auto bytes = [](const QByteArray& body) {
            // The handler holds its own copy of the body, since it runs long after the argument is
            // gone.
            const std::string copy = body.toStdString();
            return [copy](const httplib::Request&, httplib::Response& res) {
                res.set_content(copy, "application/octet-stream");
            };
        };
        QVERIFY(m_key.serve(server, "/offer/good/installer", installer, "0.0.30"));
        QVERIFY(m_key.serve(server, "/offer/v20/installer", installer, "0.0.20"));
        // Handlers registered first win: each route below answers one of the three files its own way.
        server.Get("/offer/longer/installer", bytes(installer));
        // The manifest is signed for the installer plus "more", 17 + 4 = 21 bytes, while the route
        // above sends the 17 bytes.
        QVERIFY(m_key.serve(server, "/offer/longer/installer", installer + "more", "0.0.20"));
        // The signed size, with other bytes.
        server.Get("/offer/otherbytes/installer", bytes(QByteArray(installer.size(), 'x')));
        QVERIFY(m_key.serve(server, "/offer/otherbytes/installer", installer, "0.0.20"));
        server.Get("/offer/nosig/installer.manifest.sig",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        QVERIFY(m_key.serve(server, "/offer/nosig/installer", installer, "0.0.20"));
        // 64 bytes is the right length, so the refusal has to come from the signature check and
        // not from the length.
        server.Get("/offer/badsig/installer.manifest.sig", bytes(QByteArray(64, '\0')));
        QVERIFY(m_key.serve(server, "/offer/badsig/installer", installer, "0.0.20"));
        const auto endless = [this](bool stall) {
            return [this, stall](const httplib::Request&, httplib::Response& res) {
                res.set_chunked_content_provider(
                    "application/octet-stream", [this, stall](size_t offset, httplib::DataSink& sink) {
                        // Offset is 0 at the first call, so the stalling body sends one chunk of
                        // 4096 bytes and then falls silent.
                        if (stall && offset > 0) {
                            // At most 1000 waits of 20 ms, 20 s in all, far beyond the stall limit
                            // of 300 ms; m_release cuts it short at the end of the run.
                            for (int i = 0; i < 1000 && !m_release; ++i)
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            return false;
                        }
                        return sink.write(std::string(4096, 'x').data(), 4096);
                    });
            };
        };
        // The signed size is 17 bytes, so the first chunk of 4096 already passes it.
        server.Get("/offer/endless/installer", endless(false));
        QVERIFY(m_key.serve(server, "/offer/endless/installer", installer, "0.0.20"));
        server.Get("/offer/stalled/installer", endless(true));
        // Signed as 100000 bytes, so the single chunk of 4096 stays below the size and the silence
        // is what ends the download.
        QVERIFY(m_key.serve(server, "/offer/stalled/installer", QByteArray(100000, 'x'), "0.0.20"));
    }

    // Waits until the activity check that a tick started has been answered.
    void waitIdle() { QTRY_VERIFY_WITH_TIMEOUT(!m_updater->isBusy(), 10000); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        const QByteArray installer = "#!/bin/sh\nexit 0\n";
        auto& server = m_server.server();
        server.Get(kActivityPath, [this](const httplib::Request&, httplib::Response& res) {
            switch (m_activity.load()) {
            case Activity::Active:
                res.set_content(R"({"is_active":true})", "application/json");
                break;
            case Activity::Inactive:
                res.set_content(R"({"is_active":false})", "application/json");
                break;
            case Activity::ServerError:
                res.status = 500;
                break;
            case Activity::NotBool:
                res.set_content(R"({"is_active":"no"})", "application/json");
                break;
            case Activity::Late:
                // Longer than the 300 ms that init() allows, so the updater has given up before
                // this answer arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                res.set_content(R"({"is_active":true})", "application/json");
                break;
            }
        });
        QVERIFY(m_key.serve(server, kInstallerPath, installer, "0.0.20"));
        serveOffers(installer);
        QVERIFY(m_server.start());
        // The server must be running by now, and both variables set before the call below, so that
        // the updater's requests reach this server and its certificate is accepted.
        qputenv("DRAVIK_BACKEND_URL", m_server.baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", m_server.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        // No updater is installed: a finished download ends in the process-creation error line.
        QVERIFY(m_updaterFolder.isValid());
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Dravik");
        settings.setValue("Default", m_updaterFolder.path());
        // sync() writes the value out now, and status() tells whether that worked.
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
        QVERIFY(QDir::setCurrent(m_work.path()));
        // Downloaded installers stay on disk: keep them inside this test's folder.
        QVERIFY(QDir(m_work.path()).mkpath("tmp"));
        qputenv("TMPDIR", m_work.filePath("tmp").toLocal8Bit());
    }

    // Frees a handler that still sleeps for a stalled download, which could otherwise hold up the
    // server's end for up to 20 s.
    void cleanupTestCase() { m_release = true; }

    void init()
    {
        // A build without the silent update runs only the case written for it.
        if (!silentUpdateBuilt() && QTest::currentTestFunction() != QLatin1String("withoutTheSilentUpdate"))
            QSKIP("built without the silent update");
        m_now = kT0;
        m_activity = Activity::Active;
        // A fresh updater per case holds no update and is not busy. It is given the right key
        // below, since a case can take that away.
        m_updater = std::make_unique<SilentUpdater>();
        m_updater->setClock([this] { return m_now; });
        m_updater->setActivityTimeoutMs(300);
        m_updater->setUpdatePublicKey(m_key.publicKeyHex());
    }

    void cleanup()
    {
        // The updater goes first, so that it no longer acts while the session and the stored file
        // disappear.
        m_updater.reset();
        if (LocalStateHolder::exists()) {
            // The path depends on the session, so the file is removed before the holder is
            // destroyed.
            QFile::remove(storedFile());
            LocalStateHolder::destroy();
        }
        DataStore::instance()->resetUserFolder();
        // Error reports go up on a thread of their own: none may land in the next case's requests.
        QTRY_COMPARE_WITH_TIMEOUT(CustomErrorHandler::instance()->pendingReports(), 0, 35000);
        m_server.clearRequests();
    }

    void replacementRule_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("heldAt"); // seconds after T0
        QTest::addColumn<QString>("announced");
        QTest::addColumn<int>("announcedAt");
        QTest::addColumn<bool>("replaced");

        // Versions compare by number: as text, 0.0.9 would come after 0.0.30 and the update would
        // not be taken.
        QTest::newRow("0.0.9 held, 0.0.30 announced") << "0.0.9" << 0 << "0.0.30" << 10 << true;
        QTest::newRow("0.0.30 held, 0.0.9 announced") << "0.0.30" << 0 << "0.0.9" << 10 << false;
        QTest::newRow("1.0 held, 0.99.99 announced") << "1.0" << 0 << "0.99.99" << 10 << false;
        // A held text that is not a version is not replaced, even by a proper one.
        QTest::newRow("not a version held, version announced") << "beta" << 0 << "0.0.15" << 10 << false;
        QTest::newRow("0.0.14 held, 0.0.15 announced") << "0.0.14" << 0 << "0.0.15" << 10 << true;
        QTest::newRow("0.0.15 held, 0.0.14 announced") << "0.0.15" << 0 << "0.0.14" << 10 << false;
        QTest::newRow("same version, announced later") << "0.0.14" << 0 << "0.0.14" << 10 << false;
        QTest::newRow("same version, same time") << "0.0.14" << 0 << "0.0.14" << 0 << false;
        // An equal version replaces the held one when it brings the due time forward, here from an
        // hour after T0 to T0; equal or later times don't.
        QTest::newRow("same version, held in the future") << "0.0.14" << 3600 << "0.0.14" << 0 << true;
    }

    void replacementRule()
    {
        QFETCH(QString, held);
        QFETCH(int, heldAt);
        QFETCH(QString, announced);
        QFETCH(int, announcedAt);
        QFETCH(bool, replaced);
        announce(held, kT0.addSecs(heldAt));
        announce(announced, kT0.addSecs(announcedAt));
        const Update* kept = m_updater->scheduledUpdate();
        QVERIFY(kept);
        QCOMPARE(kept->latestClientVersion(), replaced ? announced : held);
        // Version and time come from the same announcement: a refused one must not touch the time
        // either.
        QCOMPARE(kept->scheduledTime(), kT0.addSecs(replaced ? announcedAt : heldAt));
    }

    void unparsableAnnouncementIsReportedAndHeld()
    {
        LogCapture log;
        EventAggregator::instance()->publishUpdateAvailable("garbage");
        QVERIFY(
            log.contains("ERROR: Exception in SilentUpdater::on_updateAvailable, Unable to parse update."));
        QVERIFY(m_updater->scheduledUpdate());
        // The failed parse leaves an empty version, but the update is held all the same and
        // stamped with the clock.
        QCOMPARE(m_updater->scheduledUpdate()->latestClientVersion(), QString());
        QCOMPARE(m_updater->scheduledUpdate()->scheduledTime(), kT0);
    }

    void ticksNeedASession()
    {
        announce("0.0.15", kT0);
        // Asking the store would log a line when nothing is stored, so an empty log shows that the
        // tick stopped before that.
        LogCapture log;
        tick();
        QCOMPARE(log.entries(), QStringList()); // the data store was not asked
        QVERIFY(!m_updater->isBusy());
        QCOMPARE(requestsTo(kActivityPath), 0);
    }

    void storedUpdateJoinsTheRule()
    {
        LocalStateHolder::create(7, 42, "pw");
        store("0.0.20");
        announce("0.0.15", kT0);
        // The tick compares the stored update with the held one by the same rule: 0.0.20 beats
        // 0.0.15 and takes its place.
        tick();
        QCOMPARE(m_updater->scheduledUpdate()->latestClientVersion(), QStringLiteral("0.0.20"));
        QVERIFY(m_updater->isBusy());
        waitIdle();
        QCOMPARE(requestsTo(kActivityPath), 1);
        const auto request = m_server.requests().first();
        QCOMPARE(request.method, QStringLiteral("GET"));
        QCOMPARE(request.headers.value("x-dv-user-id"), QStringLiteral("7"));
        QCOMPARE(request.headers.value("x-dv-client-id"), QStringLiteral("42"));

        // A retired stored update ("NO UPDATE") leaves the held one alone.
        DataStore::instance()->deleteScheduledUpdate();
        tick();
        QCOMPARE(m_updater->scheduledUpdate()->latestClientVersion(), QStringLiteral("0.0.20"));
        waitIdle();
    }

    void notDueBeforeItsTime()
    {
        LocalStateHolder::create(7, 42, "pw");
        announce("0.0.15", kT0.addSecs(60));
        // Due means at or after the scheduled time: 59 s is too early, 60 s is not.
        m_now = kT0.addSecs(59);
        tick();
        QVERIFY(!m_updater->isBusy());
        m_now = kT0.addSecs(60);
        tick();
        QVERIFY(m_updater->isBusy());
        waitIdle();
        QCOMPARE(requestsTo(kActivityPath), 1);
    }

    void activityAnswers_data()
    {
        QTest::addColumn<int>("activity");
        QTest::addColumn<bool>("downloads");
        QTest::addColumn<QStringList>("errors");

        QTest::newRow("active") << int(Activity::Active) << false << QStringList();
        // The download itself succeeds; the error comes from the launch, as the updater's folder
        // is empty.
        QTest::newRow("not active") << int(Activity::Inactive) << true
                                    << QStringList{"ERROR: Could not create process. ERROR CODE: 2"};
        QTest::newRow("server error") << int(Activity::ServerError) << false
                                      << QStringList{"ERROR: SilentUpdater::on_activityRequestFailed"};
        // The text "no" is not read as false: an unclear answer counts as a failed request, so
        // nothing is installed under a user who may be active.
        QTest::newRow("not a boolean")
            << int(Activity::NotBool) << false
            << QStringList{"ERROR: ActivityReportResponse::postProcess - active field not a bool",
                           "ERROR: Response::process - Post-processing of response failed. "
                           "Raw response: {\"is_active\":\"no\"}",
                           "ERROR: SilentUpdater::on_activityRequestFailed"};
        QTest::newRow("time-out") << int(Activity::Late) << false
                                  << QStringList{"ERROR: Request: timed out.",
                                                 "ERROR: SilentUpdater::on_activityRequestTimeout"};
    }

    void activityAnswers()
    {
        QFETCH(int, activity);
        QFETCH(bool, downloads);
        QFETCH(QStringList, errors);
        LocalStateHolder::create(7, 42, "pw");
        store("0.0.20");
        m_activity = Activity(activity);
        LogCapture log;
        tick();
        QVERIFY(m_updater->isBusy());
        // The download ends after the activity answer, so its last line is waited for. An active
        // user causes no error line, and waitIdle() below is enough.
        if (downloads)
            QVERIFY(log.waitFor("ERROR: Could not create process") >= 0);
        else if (!errors.isEmpty())
            QVERIFY(log.waitFor(errors.last()) >= 0);
        waitIdle();

        QCOMPARE(log.entries().filter(QRegularExpression("^ERROR")), errors);
        // isDownloading() stays true after the failed launch, which keeps a second download from
        // starting; see downloadStartsOnce().
        QCOMPARE(m_updater->isDownloading(), downloads);
        QCOMPARE(requestsTo(kInstallerPath), downloads ? 1 : 0);
        // The stored update is retired only when its download starts; the held one stays.
        QCOMPARE(readTextFile(storedFile()) == "NO UPDATE", downloads);
        QCOMPARE(m_updater->scheduledUpdate()->latestClientVersion(), QStringLiteral("0.0.20"));

        if (!downloads) {
            // The next due tick asks again.
            m_activity = Activity::Active;
            tick();
            QVERIFY(m_updater->isBusy());
            waitIdle();
            QTRY_COMPARE(requestsTo(kActivityPath), 2);
        }
    }

    void downloadStartsOnce()
    {
        LocalStateHolder::create(7, 42, "pw");
        store("0.0.20");
        m_activity = Activity::Inactive;
        LogCapture log;
        tick();
        QVERIFY(log.waitFor("ERROR: Could not create process") >= 0);
        waitIdle();
        QVERIFY(m_updater->isDownloading());

        // Due ticks keep asking; "not active" retires the stored update again, without a new download.
        store("0.0.20");
        tick();
        QVERIFY(m_updater->isBusy());
        waitIdle();
        QCOMPARE(requestsTo(kActivityPath), 2);
        QCOMPARE(readTextFile(storedFile()), QStringLiteral("NO UPDATE"));
        QCOMPARE(requestsTo(kInstallerPath), 1);
    }

    void busyDropsAnnouncementsAndTicks()
    {
        LocalStateHolder::create(7, 42, "pw");
        announce("0.0.15", kT0);
        // The late answer keeps the updater busy for 300 ms, long enough for an announcement and a
        // tick to fall into that time.
        m_activity = Activity::Late;
        tick();
        QVERIFY(m_updater->isBusy());
        announce("0.0.99", kT0);
        tick();
        // 0.0.99 would win by version, so it was dropped for its timing alone.
        QCOMPARE(m_updater->scheduledUpdate()->latestClientVersion(), QStringLiteral("0.0.15"));
        waitIdle();
        QCOMPARE(requestsTo(kActivityPath), 1);
    }

    void forceUpdateNowWithoutStoredUpdate()
    {
        LocalStateHolder::create(7, 42, "pw");
        LogCapture log;
        m_updater->forceUpdateNow();
        QCOMPARE(
            log.entries(),
            QStringList({"DEBUG: DataStore::getLatestScheduledUpdate: no schedule update found",
                         "ERROR: SilentUpdater::forceUpdateNow - Could not find any scheduled update."}));
        // Not stuck: announcements and ticks go on working.
        QVERIFY(!m_updater->isBusy());
        announce("0.0.15", kT0);
        tick();
        QVERIFY(m_updater->isBusy());
        waitIdle();
        QCOMPARE(requestsTo(kActivityPath), 1);
    }

    void forceUpdateNowDownloadsStoredUpdate()
    {
        LocalStateHolder::create(7, 42, "pw");
        store("0.0.20");
        LogCapture log;
        m_updater->forceUpdateNow();
        // Both hold before the event loop runs again: the call itself starts the download and
        // retires the stored update.
        QVERIFY(m_updater->isBusy());
        QVERIFY(m_updater->isDownloading());
        QCOMPARE(readTextFile(storedFile()), QStringLiteral("NO UPDATE"));
        // A second request while the first is in progress does nothing.
        store("0.0.21");
        m_updater->forceUpdateNow();
        // Had the second call gone ahead, this file would read NO UPDATE.
        QCOMPARE(readTextFile(storedFile()), updateText("0.0.21", kT0.addSecs(-60)));

        QVERIFY(log.waitFor("ERROR: Could not create process") >= 0);
        QCOMPARE(requestsTo(kInstallerPath), 1);
        QCOMPARE(requestsTo(kActivityPath), 0); // no schedule, no activity check
    }

    void clientLineForcesUpdate()
    {
        // Port 0 lets the system pick a free one, which serverPort() then gives.
        ServerSocket server(0, 60000);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        LogCapture log;
        // Both lines go out in one write, so the server has to split them. No update is stored,
        // and the error that forceUpdateNow() logs for this shows that the line reached the
        // updater.
        client.write("INITIALIZE/7/42/" + QByteArray("pw").toBase64() + "/" + QByteArray("ui").toBase64() +
                     "/99\nFORCE_UPDATE_NOW\n");
        QVERIFY(log.waitFor("ERROR: SilentUpdater::forceUpdateNow - Could not find any scheduled update.") >=
                0);
    }

    // Every refused offer ends like a failed download: the updater is free again and a later offer
    // is downloaded and handed to the updater.
    void refusedOfferLeavesUpdaterReady_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("refusal"); // empty: launched

        // The two rows that use this text take the working v20 route, so the refusal must come
        // from the offered version.
        const QString notNewer = "ERROR: InstallerRequest::sendHttpRequest - refusing version \"%1\": not "
                                 "newer than the running version 0.0.14";
        QTest::newRow("newer") << "0.0.20"
                               << "v20"
                               << "";
        QTest::newRow("same") << "0.0.14"
                              << "v20" << notNewer.arg("0.0.14");
        QTest::newRow("older") << "0.0.1"
                               << "v20" << notNewer.arg("0.0.1");
        // Route v20 signs 0.0.20, so an offer that claims 0.0.21 must fail although signature and
        // installer are in order.
        QTest::newRow("manifest of another version") << "0.0.21"
                                                     << "v20"
                                                     << "ERROR: InstallerRequest::on_signatureFinished - the "
                                                        "manifest names version \"0.0.20\", the offer "
                                                        "\"0.0.21\"";
        QTest::newRow("http")
            << "0.0.20"
            << "http"
            << "ERROR: InstallerRequest::sendHttpRequest - refusing a download URL that is not "
               "https: ";
        QTest::newRow("no key")
            << "0.0.20"
            << "nokey"
            << "ERROR: InstallerRequest::sendHttpRequest - no update public key configured";
        QTest::newRow("wrong size") << "0.0.20"
                                    << "longer"
                                    << "ERROR: InstallerRequest::on_httpDownloadFinished - the installer is "
                                       "17 bytes, its signed size is 21";
        QTest::newRow("wrong digest")
            << "0.0.20"
            << "otherbytes"
            << "ERROR: InstallerRequest::on_httpDownloadFinished - the installer's SHA-512 digest differs";
        QTest::newRow("missing signature")
            << "0.0.20"
            << "nosig"
            << "ERROR: InstallerRequest::on_signatureFinished - could not fetch the manifest signature";
        QTest::newRow("bad signature") << "0.0.20"
                                       << "badsig"
                                       << "ERROR: InstallerRequest::on_signatureFinished - manifest "
                                          "signature rejected: the signature does "
                                          "not match";
        QTest::newRow("endless body")
            << "0.0.20"
            << "endless"
            << "ERROR: InstallerRequest::on_httpReadyRead - the installer passes its signed size of 17 bytes";
        QTest::newRow("stalled body")
            << "0.0.20"
            << "stalled"
            << "ERROR: InstallerRequest::on_stalled - nothing received for 300 ms, download abandoned";
    }

    void refusedOfferLeavesUpdaterReady()
    {
        QFETCH(QString, version);
        QFETCH(QString, route);
        QFETCH(QString, refusal);
        LocalStateHolder::create(7, 42, "pw");
        m_activity = Activity::Inactive;
        // Short enough for the stalled body to fail quickly; the row's expected text names this
        // same 300 ms, so the two change together.
        m_updater->setDownloadStallLimitMs(300);
        if (route == "nokey")
            m_updater->setUpdatePublicKey(QByteArray());
        Update offer;
        offer.setLatestClientVersion(version);
        // The plain http address names the HTTPS server's own port; the scheme alone must get it
        // refused.
        offer.setDownloadUrl(route == "http"
                                 ? QString("http://127.0.0.1:%1/offer/v20/installer").arg(m_server.port())
                                 : m_server.baseUrl() + "/offer/" + route + "/installer");
        EventAggregator::instance()->publishUpdateAvailable(offer.toText());

        LogCapture log;
        tick();
        if (refusal.isEmpty()) {
            QVERIFY(log.waitFor("ERROR: Could not create process") >= 0);
            // The launch line alone would not show that the installer was checked, so the verified
            // line must be there exactly once.
            QCOMPARE(log.entries()
                         .filter("INFO: InstallerRequest::on_httpDownloadFinished - installer verified: ")
                         .size(),
                     1);
            // A launched update leaves the updater downloading, so the steps for a later offer
            // don't apply.
            return;
        }
        QVERIFY2(log.waitFor(refusal) >= 0, qPrintable(log.entries().join('\n')));
        QVERIFY(log.waitFor("ERROR: SilentUpdater::on_installerRequestFailed") >= 0);
        waitIdle();
        QVERIFY(!m_updater->isDownloading());

        // The next offer, at the next due tick.
        m_updater->setUpdatePublicKey(m_key.publicKeyHex());
        m_now = m_now.addSecs(30);
        // 0.0.30 is newer than each version in the table, so the replacement rule lets it in.
        EventAggregator::instance()->publishUpdateAvailable(
            updateText("0.0.30", QDateTime(), "/offer/good/installer"));
        QCOMPARE(m_updater->scheduledUpdate()->latestClientVersion(), QStringLiteral("0.0.30"));
        tick();
        QVERIFY(log.waitFor("ERROR: Could not create process") >= 0);
        QVERIFY(m_updater->isDownloading());
    }

    // Built without the silent update (-DDRAVIK_SILENT_UPDATE=OFF), the updater never asks the
    // backend, downloads or starts anything: not on its timer's ticks for an announced or a stored
    // update of an inactive user, nor on "FORCE_UPDATE_NOW", which says why.
    void withoutTheSilentUpdate()
    {
        if (silentUpdateBuilt())
            QSKIP("built with the silent update");
        LocalStateHolder::create(7, 42, "pw");
        store("0.0.20");
        m_activity = Activity::Inactive;
        LogCapture log;
        // The real timer is used here, as ticks made by hand would not show that it starts
        // nothing.
        m_updater->setTickInterval(20);
        announce("0.0.30", kT0.addSecs(60));
        m_updater->forceUpdateNow();
        QTest::qWait(300); // fifteen ticks of the timer in the normal build
        QCOMPARE(log.entries(), QStringList{"ERROR: SilentUpdater::forceUpdateNow - This build installs no "
                                            "updates; the system's package manager does."});
        QCOMPARE(m_server.requests().size(), 0);
        QVERIFY(!m_updater->scheduledUpdate());
        QVERIFY(!m_updater->isBusy());
        QVERIFY(!m_updater->isDownloading());
        // The stored file keeps its text: a forced update that is refused must not retire it.
        QCOMPARE(readTextFile(storedFile()), updateText("0.0.20", kT0.addSecs(-60)));
        QVERIFY(qEnvironmentVariableIsEmpty("DRAVIKDH"));
    }

    void timerDrivesTicks()
    {
        LocalStateHolder::create(7, 42, "pw");
        announce("0.0.15", kT0);
        // There is no tick() call here, so the activity request can come only from the timer.
        m_updater->setTickInterval(20);
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo(kActivityPath) >= 1, 10000);
        waitIdle();
    }
};

QTEST_GUILESS_MAIN(TestSilentUpdater)
#include "tst_silentupdater.moc"
