/*
 * Sends status requests to a planned test server and checks what a client on a private D-Bus then
 * reads about the backend. The bus has to run before the publisher is created, and the publisher
 * has to be exported before the client follows it. One test walks through a single history of
 * failure, second failure, recovery and repeated success; later steps compare against the time
 * saved in the first, so their order matters.
 */
#include "PlannedBackend.h"
#include "PrivateSystemBus.h"
#include "TestBackendSettings.h"
#include "backend/StatusRequest.h"
#include "daemon/StatusPublisher.h"
#include "platform/StatusClient.h"
#include "state/StatusValues.h"

#include <QSignalSpy>
#include <QtTest>

// The backend's part of the status as a reader on the bus sees it: status requests failing (an
// error status, a refused connection with curl's reason) and recovering.
class TestBackendStatus : public QObject
{
    Q_OBJECT

    PrivateSystemBus m_bus;
    PlannedBackend m_backend;
    std::unique_ptr<StatusPublisher> m_publisher;

    // Sends once and waits for its end.
    static void send(StatusRequest& request)
    {
        QSignalSpy succeeded(&request, &Request::sig_RequestSucceeded);
        QSignalSpy failed(&request, &Request::sig_RequestFailed);
        request.send();
        QTRY_VERIFY_WITH_TIMEOUT(succeeded.count() + failed.count() == 1, 15000);
    }

    static QVariantMap read(platform::StatusClient& client)
    {
        QVariantMap values;
        platform::Error error;
        if (!client.readAll(values, error))
            qWarning("%s", qPrintable(error.text));
        return values;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("needs dbus-daemon");
        QString error;
        QVERIFY2(m_bus.start(error), qPrintable(error));
        QVERIFY(m_backend.start());
        m_publisher = std::make_unique<StatusPublisher>(nullptr, false);
        QVERIFY(m_publisher->isExported());
    }

    void failingAndRecovering()
    {
        platform::StatusClient client(m_bus.address());
        QSignalSpy changed(&client, &platform::StatusClient::sig_changed);
        platform::Error error;
        QVERIFY(client.follow(error));
        QCOMPARE(read(client).value("BackendLastOutcome").toString(), QString());

        QVERIFY(useTestBackend(m_backend.server().baseUrl(), m_backend.server().caFile()));
        StatusRequest request;
        m_backend.plan({{503, "", 0, false}, {503, "", 0, false}});
        send(request);
        QVariantMap values = read(client);
        QCOMPARE(values.value("BackendLastOutcome").toString(), QStringLiteral("failed"));
        QCOMPARE(values.value("BackendFailureReason").toString(), QStringLiteral("HTTP status 503"));
        const qulonglong since = values.value("BackendFailingSince").toULongLong();
        QVERIFY(since > 0);
        // This was the first request, so the start of the failure and the last request share one
        // time.
        QCOMPARE(values.value("BackendLastRequestAt").toULongLong(), since);

        // Failing on: the first failure's time stays; the reason is the latest one's, curl's own.
        QVERIFY(useTestBackend(QStringLiteral("https://127.0.0.1:9"), m_backend.server().caFile()));
        StatusRequest refused;
        // The pause lets the clock move on, so the second request's time can be strictly later
        // than the first failure's.
        QTest::qWait(5);
        send(refused);
        values = read(client);
        QCOMPARE(values.value("BackendFailingSince").toULongLong(), since);
        QVERIFY(values.value("BackendLastRequestAt").toULongLong() > since);
        QVERIFY2(
            values.value("BackendFailureReason").toString().contains(QLatin1String("Connection refused")),
            qPrintable(values.value("BackendFailureReason").toString()));

        // The settings still name the refusing address here. The first request was made while they
        // named the test server, and the expected ok depends on it still going there; a newly
        // built request would be refused like the one above.
        m_backend.plan({});
        send(request);
        values = read(client);
        QCOMPARE(values.value("BackendLastOutcome").toString(), QStringLiteral("ok"));
        QCOMPARE(values.value("BackendFailingSince").toULongLong(), 0ull);
        QCOMPARE(values.value("BackendFailureReason").toString(), QString());

        // Announced: the failure, the reason's change, the recovery; never a bare request time.
        QTRY_COMPARE(changed.count(), 3);
        // The keys of a QMap come sorted, so the expected lists are alphabetical, not in order of
        // change.
        const QVariantMap first = changed.at(0).at(0).toMap();
        QCOMPARE(first.keys(),
                 (QStringList{"BackendFailingSince", "BackendFailureReason", "BackendLastOutcome"}));
        // Only the reason differs between the two failures: the outcome is still failed and the
        // start time is kept, so neither is announced again.
        QCOMPARE(changed.at(1).at(0).toMap().keys(), QStringList{"BackendFailureReason"});
        QCOMPARE(changed.at(2).at(0).toMap().keys(),
                 (QStringList{"BackendFailingSince", "BackendFailureReason", "BackendLastOutcome"}));
        m_backend.plan({});
        send(request);
        // The wait gives an unwanted signal time to arrive; comparing at once would pass even if
        // one were on its way.
        QTest::qWait(200);
        QCOMPARE(changed.count(), 3);
    }
};

QTEST_GUILESS_MAIN(TestBackendStatus)
#include "tst_backendstatus.moc"
