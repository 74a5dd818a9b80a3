#include "BackendTestDocuments.h"
#include "LogCapture.h"
#include "PlannedBackend.h"
#include "TestBackendSettings.h"
#include "TestFolders.h"
#include "backend/StatePinger.h"
#include "backend/UpdatePinger.h"
#include "state/LocalStateHolder.h"

#include <QTcpServer>
#include <QTcpSocket>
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

const char* const kStateFailed = "ERROR: State Pinger: backend request failed: ";
const char* const kStateBack = "INFO: State Pinger: backend request succeeded again";
const char* const kUpdateFailed = "ERROR: Update Pinger: backend request failed: ";
const char* const kUpdateBack = "INFO: Update Pinger: backend request succeeded again";

// The pingers' way to the backend: a TCP relay on a fixed loopback port that passes connections to
// a target server, or is away (the port refuses connections).
class Relay : public QObject
{
public:
    bool start(quint16 target)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Relay::on_newConnection);
        m_target = target;
        if (!m_server.listen(QHostAddress::LocalHost))
            return false;
        m_port = m_server.serverPort();
        return true;
    }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }

    void goAway()
    {
        m_server.close();
        dropConnections();
    }
    bool relayTo(quint16 target)
    {
        dropConnections();
        m_target = target;
        return m_server.isListening() || m_server.listen(QHostAddress::LocalHost, m_port);
    }

private:
    void dropConnections()
    {
        for (QTcpSocket* client : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
            client->abort();
            client->deleteLater();
        }
    }

    void on_newConnection()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            client->setParent(this);
            auto* upstream = new QTcpSocket(client);
            const auto pass = [](QTcpSocket* from, QTcpSocket* to) {
                if (from->isOpen() && to->state() == QAbstractSocket::ConnectedState)
                    to->write(from->readAll());
            };
            connect(client, &QTcpSocket::readyRead, upstream, [=] { pass(client, upstream); });
            connect(upstream, &QTcpSocket::connected, client, [=] { pass(client, upstream); });
            connect(upstream, &QTcpSocket::readyRead, client, [=] { pass(upstream, client); });
            connect(client, &QTcpSocket::disconnected, upstream, [=] { upstream->disconnectFromHost(); });
            connect(upstream, &QTcpSocket::disconnected, client, [=] {
                pass(upstream, client);
                client->disconnectFromHost();
            });
            connect(upstream, &QAbstractSocket::errorOccurred, client, [=] { client->disconnectFromHost(); });
            upstream->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    QTcpServer m_server;
    quint16 m_port = 0;
    quint16 m_target = 0;
};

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
    PlannedBackend m_untrusted{true};
    Relay m_relay;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        QVERIFY(m_untrusted.start());
        QVERIFY(m_relay.start(quint16(m_backend.server().port())));
        QVERIFY(useTestBackend(m_relay.baseUrl(), m_backend.server().caFile()));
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
        QVERIFY(log.waitFor(kStateHalted) >= 0);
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
        QVERIFY(log.waitFor(kUpdateHalted) >= 0);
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

    // Backend trouble is logged when it changes: the backend goes away, comes back, answers with an
    // error status, with a certificate that does not verify, and comes back again.
    void backendTroubleLoggedOnChange()
    {
        LocalStateHolder::create(1, 2, "pw");
        StatePinger* state = StatePinger::instance();
        UpdatePinger* update = UpdatePinger::instance();
        state->setIntervalOverride(20);
        update->setIntervalOverride(20);
        QSignalSpy stateFailed(state->request(), &Request::sig_RequestFailed);
        QSignalSpy stateSucceeded(state->request(), &Request::sig_RequestSucceeded);
        QSignalSpy updateFailed(update->request(), &Request::sig_RequestFailed);
        QSignalSpy updateSucceeded(update->request(), &Request::sig_RequestSucceeded);
        // Waits until both pingers have had several more failures or successes.
        const auto several = [&](QSignalSpy& stateSpy, QSignalSpy& updateSpy) {
            stateSpy.clear();
            updateSpy.clear();
            return QTest::qWaitFor([&] { return stateSpy.count() >= 5 && updateSpy.count() >= 5; }, 20000);
        };
        // Makes a change between requests, so that no request is cut off in the middle.
        const auto between = [&](const std::function<void()>& change) {
            state->stop();
            update->stop();
            // Sends at this pace queue for the host's connections; on a loaded machine the queue
            // takes a while to drain.
            const bool idle = QTest::qWaitFor(
                [&] {
                    return state->request()->transfersInFlight() == 0 &&
                           update->request()->transfersInFlight() == 0;
                },
                20000);
            change();
            state->start();
            update->start();
            return idle;
        };

        LogCapture log;
        state->start();
        update->start();
        QVERIFY(several(stateSucceeded, updateSucceeded));
        QCOMPARE(log.entries().filter("Pinger: backend").size(), 0);

        QVERIFY(between([&] { m_relay.goAway(); }));
        QVERIFY(several(stateFailed, updateFailed));
        QVERIFY(between([&] { m_relay.relayTo(quint16(m_backend.server().port())); }));
        QVERIFY(several(stateSucceeded, updateSucceeded));
        QList<PlannedBackend::Reply> unavailable;
        for (int i = 0; i < 1000; ++i)
            unavailable.append({503, "", 0});
        QVERIFY(between([&] { m_backend.plan(unavailable); }));
        QVERIFY(several(stateFailed, updateFailed));
        QVERIFY(between([&] { m_backend.plan({}); }));
        QVERIFY(several(stateSucceeded, updateSucceeded));
        QVERIFY(between([&] { m_relay.relayTo(quint16(m_untrusted.server().port())); }));
        QVERIFY(several(stateFailed, updateFailed));
        QVERIFY(between([&] { m_relay.relayTo(quint16(m_backend.server().port())); }));
        QVERIFY(several(stateSucceeded, updateSucceeded));
        state->stop();
        update->stop();

        const QStringList stateLines = log.entries().filter("State Pinger: backend");
        const QStringList updateLines = log.entries().filter("Update Pinger: backend");

        QCOMPARE(stateLines.size(), 6);
        QCOMPARE(updateLines.size(), 6);
        QVERIFY2(stateLines[0].startsWith(kStateFailed) && stateLines[0].endsWith("(Connection refused)"),
                 qPrintable(stateLines[0]));
        QCOMPARE(stateLines[1], QString(kStateBack));
        QCOMPARE(stateLines[2], kStateFailed + QString("HTTP status 503"));
        QCOMPARE(stateLines[3], QString(kStateBack));
        QCOMPARE(stateLines[4], kStateFailed + QString("SSL certificate problem: self-signed certificate"));
        QCOMPARE(stateLines[5], QString(kStateBack));
        QVERIFY2(updateLines[0].startsWith(kUpdateFailed) && updateLines[0].endsWith("(Connection refused)"),
                 qPrintable(updateLines[0]));
        QCOMPARE(updateLines[5], QString(kUpdateBack));
    }
};

QTEST_GUILESS_MAIN(TestPingers)
#include "tst_pingers.moc"
