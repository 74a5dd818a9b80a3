#include "BackendTestDocuments.h"
#include "LogCapture.h"
#include "PlannedBackend.h"
#include "TestFolders.h"
#include "backend/BackendConfig.h"
#include "backend/StatePinger.h"
#include "backend/UpdatePinger.h"
#include "state/LocalStateHolder.h"

#include <QtTest>

namespace {
const char* const kStateHalted =
    "ERROR: State Pinger: not sending request since the state holder has been destroyed";
const char* const kUpdateHalted =
    "ERROR: Update Pinger: not sending request since the state holder has been destroyed";

// What the session server does to resume a pinger.
void resume(AbstractPinger* pinger)
{
    if (!pinger->isRunning())
        pinger->start();
}

QList<TestHttpsServer::Received> callsTo(const PlannedBackend& backend, const QString& path)
{
    QList<TestHttpsServer::Received> out;
    for (const auto& r : backend.requests())
        if (r.path == path)
            out.append(r);
    return out;
}
} // namespace

// The two process-wide pollers against a loopback backend, with short intervals. The order of the
// tests matters: the pingers live as long as the process.
class TestPingers : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    PlannedBackend m_backend;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        qputenv("DRAVIK_BACKEND_URL", m_backend.server().baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", m_backend.server().caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
    }

    void init() { m_backend.reset(); }

    void cleanup()
    {
        StatePinger::instance()->stop();
        if (UpdatePinger::instance())
            UpdatePinger::instance()->stop();
        m_backend.release();
        // Let what was sent finish here rather than in the next test.
        QTRY_COMPARE(StatePinger::instance()->request()->transfersInFlight(), 0);
        if (UpdatePinger::instance())
            QTRY_COMPARE(UpdatePinger::instance()->request()->transfersInFlight(), 0);
        LocalStateHolder::destroy();
    }

    void updatePingerOnlyOnceAHolderExisted()
    {
        QVERIFY(!UpdatePinger::instance());
        QVERIFY(StatePinger::instance());
        QCOMPARE(StatePinger::instance(), StatePinger::instance());
    }

    // A tick without a holder stops the ticks but leaves the pinger "running", so a resume that asks
    // isRunning first leaves it halted until it is stopped.
    void haltedButRunning()
    {
        StatePinger* pinger = StatePinger::instance();
        pinger->setIntervalOverride(30);
        LogCapture log;
        pinger->start();
        QVERIFY(log.waitFor(kStateHalted));
        QVERIFY(pinger->isRunning());
        QVERIFY(!pinger->isTicking());
        QCOMPARE(log.count(kStateHalted), 1);

        LocalStateHolder::create(1, 2, "pw");
        resume(pinger);
        QVERIFY(!pinger->isTicking());
        pinger->stop();
        QVERIFY(!pinger->isRunning());
        resume(pinger);
        QVERIFY(pinger->isTicking());
        QTRY_VERIFY(!m_backend.requests().isEmpty());
        QCOMPARE(log.count(kStateHalted), 1);
    }

    // The first request leaves one interval after start, then one every interval; the state pinger
    // sends the status version of the state it last received.
    void cadenceAndStatusHeader()
    {
        LocalStateHolder::create(1, 2, "pw");
        StatePinger* state = StatePinger::instance();
        UpdatePinger* update = UpdatePinger::instance();
        QVERIFY(update);
        state->setIntervalOverride(200);
        update->setIntervalOverride(600);
        m_backend.plan({{200, statusDocument("v9", 9)}});

        const qint64 started = PlannedBackend::nowMs();
        state->start();
        update->start();
        QTRY_VERIFY_WITH_TIMEOUT(callsTo(m_backend, "/api/v1/client_version").size() >= 2, 10000);
        state->stop();
        update->stop();

        const QList<qint64> arrivals = m_backend.arrivals();
        const QList<TestHttpsServer::Received> received = m_backend.requests();
        QList<qint64> statusTimes;
        QList<qint64> updateTimes;
        for (int i = 0; i < received.size(); ++i)
            (received[i].path == "/api/v1/status" ? statusTimes : updateTimes).append(arrivals[i] - started);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(statusTimes.first() >= 190, qPrintable(QString::number(statusTimes.first())));
        QVERIFY2(updateTimes.first() >= 570, qPrintable(QString::number(updateTimes.first())));
        QVERIFY(statusTimes.size() >= 3);

        const auto statuses = callsTo(m_backend, "/api/v1/status");
        QVERIFY(!statuses[0].headers.contains("x-dv-status") || statuses[0].headers["x-dv-status"].isEmpty());
        QCOMPARE(statuses[1].headers.value("x-dv-status"), QStringLiteral("v9"));
    }

    // The same update pinger serves every user, each with their own credentials.
    void updatePingerSendsTheCurrentUsersCredentials()
    {
        LocalStateHolder::create(5, 50, "first");
        UpdatePinger* pinger = UpdatePinger::instance();
        LocalStateHolder::destroy();
        LocalStateHolder::create(6, 60, "second");
        QCOMPARE(UpdatePinger::instance(), pinger);
        pinger->setIntervalOverride(30);
        pinger->start();
        QTRY_VERIFY(!m_backend.requests().isEmpty());
        const TestHttpsServer::Received sent = m_backend.requests().first();
        QCOMPARE(sent.headers.value("x-dv-user-id"), QStringLiteral("6"));
        QCOMPARE(sent.headers.value("x-dv-client-id"), QStringLiteral("60"));
        QCOMPARE(sent.headers.value("x-dv-password"), QString::fromLatin1(QByteArray("second").toBase64()));

        LogCapture log;
        LocalStateHolder::destroy();
        QVERIFY(log.waitFor(kUpdateHalted));
        QVERIFY(pinger->isRunning());
        QVERIFY(!pinger->isTicking());
    }

    // A backend slower than the interval sees several transfers of one pinger at once.
    void repliesAreNotAwaited()
    {
        LocalStateHolder::create(1, 2, "pw");
        StatePinger* pinger = StatePinger::instance();
        pinger->setIntervalOverride(100);
        QList<PlannedBackend::Reply> slow;
        for (int i = 0; i < 6; ++i)
            slow.append({200, "", 250});
        m_backend.plan(slow);
        pinger->start();
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.maxOpen() >= 3, 10000);
        pinger->stop();
    }
};

QTEST_GUILESS_MAIN(TestPingers)
#include "tst_pingers.moc"
