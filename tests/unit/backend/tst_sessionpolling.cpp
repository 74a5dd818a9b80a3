/*
 * Takes the two pollers, StatePinger and UpdatePinger, through a client session: real TCP clients
 * talk to a ServerSocket, and the backend's record shows who called it. The stages build on each
 * other, each starting with the pollers as the one before left them: stopped by a command, resumed
 * after silence, untouched by other traffic, stopped again, and the session terminated. Both
 * pollers are process-wide singletons, so the test ends only when their transfers are finished.
 */
#include "LogCapture.h"
#include "PlannedBackend.h"
#include "TestBackendSettings.h"
#include "TestFolders.h"
#include "backend/StatePinger.h"
#include "backend/UpdatePinger.h"
#include "channel/ServerSocket.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

#include <QTcpSocket>
#include <QtTest>

namespace {
int callsTo(const PlannedBackend& backend, const QString& method, const QString& path)
{
    int n = 0;
    for (const auto& r : backend.requests())
        n += r.method == method && r.path == path ? 1 : 0;
    return n;
}

// The greeting may come in pieces, so bytes are gathered up to a line break. The result of the
// wait can be ignored because after a time-out the comparison fails by itself.
bool connectClient(QTcpSocket& client, quint16 port)
{
    client.connectToHost(QHostAddress::LocalHost, port);
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += client.readAll();
            return received.endsWith('\n');
        },
        5000);
    return received == "CONNECTION_TO_DAEMON_ACCEPTED\n";
}
} // namespace

// The session server decides who polls the backend: its pollers rest while a client talks to it and
// resume when the client has gone quiet; a session termination tells the backend.
class TestSessionPolling : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    PlannedBackend m_backend;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        QVERIFY(useTestBackend(m_backend.server().baseUrl(), m_backend.server().caFile()));
        DataStore::instance()->logToCommonFolder("daemon");
        // With 50 ms here and 80 ms for the other poller, calls show up well within the five
        // seconds that QTRY checks wait by default.
        StatePinger::instance()->setIntervalOverride(50);
    }

    void pollersFollowTheClient()
    {
        LocalStateHolder::create(3, 30, "secret");
        UpdatePinger::instance()->setIntervalOverride(80);
        // Port 0 asks for any free port; the clients get it from serverPort().
        ServerSocket server(0, 300);
        StatePinger* state = StatePinger::instance();
        UpdatePinger* updates = UpdatePinger::instance();

        QTcpSocket first;
        QVERIFY(connectClient(first, server.serverPort()));
        first.write("PING\n");
        QTRY_VERIFY(!state->isRunning() && !updates->isRunning());

        // Gone quiet: both pollers resume once the watchdog expires.
        first.disconnectFromHost();
        QTRY_VERIFY(state->isRunning() && updates->isRunning());
        // isRunning() only tells that a poller is switched on; calls that reach the backend prove
        // that it polls.
        QTRY_VERIFY(callsTo(m_backend, "GET", "/api/v1/status") > 0);
        QTRY_VERIFY(callsTo(m_backend, "POST", "/api/v1/client_version") > 0);

        // A connection alone, or one that turns out to be a web request, leaves them polling.
        QTcpSocket browser;
        QVERIFY(connectClient(browser, server.serverPort()));
        browser.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The closed connection shows that the server has dealt with the web request, so the check
        // below does not come too early.
        QTRY_VERIFY(browser.state() == QAbstractSocket::UnconnectedState);
        QVERIFY(state->isRunning() && updates->isRunning());

        // The first command of a client stops them.
        QTcpSocket second;
        QVERIFY(connectClient(second, server.serverPort()));
        QVERIFY(state->isRunning() && updates->isRunning());
        // Created before the write, so that the awaited line cannot slip past.
        LogCapture log;
        second.write("HELLO\nPING/\n");
        // Nothing is supposed to change, so there is no change to wait for; the log line of the
        // second word shows how far the server has read. Neither "HELLO" nor "PING/" counts as a
        // command.
        QVERIFY(log.waitFor("DEBUG: ServerSocket::processLineFromSocket: received line: PING/") >= 0);
        QVERIFY(state->isRunning() && updates->isRunning());
        second.write("PING\n");
        QTRY_VERIFY(!state->isRunning() && !updates->isRunning());
        second.write("TERMINATE_SESSION\n");
        QTRY_COMPARE(callsTo(m_backend, "PUT", "/api/v1/stop_session"), 1);
        QVERIFY(!LocalStateHolder::exists());
        QVERIFY(!state->isRunning());
        // The local session is already gone, yet the call has to carry its credentials 3, 30 and
        // "secret", so they must be taken before the holder is destroyed.
        for (const auto& r : m_backend.requests()) {
            if (r.path != "/api/v1/stop_session")
                continue;
            QCOMPARE(r.headers.value("x-dv-user-id"), QStringLiteral("3"));
            QCOMPARE(r.headers.value("x-dv-client-id"), QStringLiteral("30"));
            QCOMPARE(r.headers.value("x-dv-password"), QString::fromLatin1(QByteArray("secret").toBase64()));
            QCOMPARE(r.body, QByteArray());
            QVERIFY(!r.headers.contains("content-type"));
        }
        QTRY_COMPARE(state->request()->transfersInFlight(), 0);
        QTRY_COMPARE(updates->request()->transfersInFlight(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSessionPolling)
#include "tst_sessionpolling.moc"
