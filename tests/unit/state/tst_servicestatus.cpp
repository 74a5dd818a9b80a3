/*
 * Feeds ServiceStatus reports about the tunnel, status requests, updates and the session, and
 * reads them back through sig_changed, properties() and values(). The session case works on the
 * shared instance, because that is the one LocalStateHolder's create() and destroy() act on; the
 * other cases build their own object. Where time matters they give it a clock that they move by
 * hand, so that times compare exactly.
 */
#include "state/LocalStateHolder.h"
#include "state/ServiceStatus.h"

#include <QSignalSpy>
#include <QtTest>

// The status that others read: a report announces exactly the values it changed, the backend's
// "failing since" holds from the first failure to the next success, and the session follows the
// state holder.
class TestServiceStatus : public QObject
{
    Q_OBJECT

    QDateTime m_now = QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);

    // The signal's first argument is a map from property name to new value. QVariantMap keeps its
    // keys sorted, so the expected lists must be in alphabetical order, whatever order the fields
    // were set in.
    static QStringList namesOf(const QSignalSpy& spy, int index)
    {
        return spy.at(index).at(0).toMap().keys();
    }

private slots:
    void everyValueHasAUniqueNameAndKey()
    {
        // A set swallows duplicates, so its size falls below the number of properties as soon as
        // two share a name or a group and key. The last check holds properties() to the same
        // count.
        QSet<QString> names;
        QSet<QString> keys;
        for (const StatusProperty& property : statusProperties()) {
            names << QLatin1String(property.name);
            keys << QLatin1String(property.group) + '.' + QLatin1String(property.key);
        }
        QCOMPARE(names.size(), statusProperties().size());
        QCOMPARE(keys.size(), statusProperties().size());
        QCOMPARE(ServiceStatus().properties().size(), statusProperties().size());
    }

    void reportsAnnounceWhatTheyChanged()
    {
        ServiceStatus status;
        QSignalSpy changed(&status, &ServiceStatus::sig_changed);
        TunnelInfo tunnel;
        tunnel.state = QStringLiteral("CONNECTED");
        tunnel.server = QStringLiteral("10.99.0.1");
        tunnel.addresses = QStringList{"10.208.0.2"};
        tunnel.connectedSince = m_now;
        status.setTunnel(tunnel);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(namesOf(changed, 0),
                 (QStringList{"TunnelAddresses", "TunnelConnectedSince", "TunnelServer", "TunnelState"}));
        const QVariantMap values = changed.at(0).at(0).toMap();
        QCOMPARE(values.value("TunnelAddresses").toStringList(), QStringList{"10.208.0.2"});
        // Times leave as microseconds since the epoch: noon on 1 June 2025 UTC is 1748779200 s, so
        // the value is 1748779200000000.
        QCOMPARE(values.value("TunnelConnectedSince").toULongLong(),
                 qulonglong(m_now.toMSecsSinceEpoch()) * 1000);

        // The same again changes nothing and says nothing.
        status.setTunnel(tunnel);
        QCOMPARE(changed.count(), 1);

        // The server stays as it was, so TunnelServer must be missing from the second
        // announcement, while the cleared addresses and time count as changes.
        tunnel.state = QStringLiteral("RECONNECTING");
        tunnel.reason = QStringLiteral("SIGUSR1");
        tunnel.addresses.clear();
        tunnel.connectedSince = QDateTime();
        tunnel.openvpnRestarts = 1;
        status.setTunnel(tunnel);
        QCOMPARE(namesOf(changed, 1), (QStringList{"TunnelAddresses", "TunnelConnectedSince",
                                                   "TunnelOpenvpnRestarts", "TunnelReason", "TunnelState"}));
        // An invalid QDateTime goes out as 0, the number that stands for "no time".
        QCOMPARE(changed.at(1).at(0).toMap().value("TunnelConnectedSince").toULongLong(), 0ull);
        QCOMPARE(changed.at(1).at(0).toMap().value("TunnelOpenvpnRestarts").toUInt(), 1u);
    }

    void backendFailingSinceTheFirstFailure_data()
    {
        QTest::addColumn<QList<bool>>("outcomes");
        QTest::addColumn<QString>("outcome");
        // The index of the report whose time "failing since" holds, -1 for none.
        QTest::addColumn<int>("failingSince");
        QTest::newRow("none yet") << QList<bool>{} << "" << -1;
        QTest::newRow("answering") << QList<bool>{true, true} << "ok" << -1;
        // Success at minute 0, failures at 1, 2 and 3: the time stays at minute 1, while the
        // reason moves on to that of minute 3.
        QTest::newRow("failing") << QList<bool>{true, false, false, false} << "failed" << 1;
        QTest::newRow("failing from the start") << QList<bool>{false, false} << "failed" << 0;
        QTest::newRow("recovered") << QList<bool>{false, false, true} << "ok" << -1;
        QTest::newRow("failing again") << QList<bool>{false, true, false} << "failed" << 2;
    }

    void backendFailingSinceTheFirstFailure()
    {
        QFETCH(QList<bool>, outcomes);
        QFETCH(int, failingSince);
        ServiceStatus status;
        int minute = 0;
        // The clock captures minute by reference, so the loop counter is also the time: report i
        // is made i minutes after m_now.
        status.setClock([&] { return m_now.addSecs(60 * minute); });
        for (; minute < outcomes.size(); ++minute)
            status.noteStatusRequest(outcomes.at(minute), QStringLiteral("reason %1").arg(minute));
        const BackendInfo& backend = status.values().backend;
        QTEST(backend.lastOutcome, "outcome");
        QCOMPARE(backend.failingSince, failingSince < 0 ? QDateTime() : m_now.addSecs(60 * failingSince));
        QCOMPARE(backend.failureReason,
                 failingSince < 0 ? QString() : QStringLiteral("reason %1").arg(outcomes.size() - 1));
        // The loop leaves minute one past the last report: after three reports it is 3, and the
        // last request was at minute 2.
        QCOMPARE(backend.lastRequestAt, outcomes.isEmpty() ? QDateTime() : m_now.addSecs(60 * (minute - 1)));
    }

    // Every status request moves the time of the last one, and only that: the bus reads it without
    // an announcement (statusProperties()), so that a polling service sends nothing while all is well.
    void theTimeOfEachRequestIsQuiet()
    {
        ServiceStatus status;
        QSignalSpy changed(&status, &ServiceStatus::sig_changed);
        int second = 0;
        status.setClock([&] { return m_now.addSecs(second); });
        status.noteStatusRequest(true, QString());
        // The first report also changes the outcome, from nothing to ok; the second differs from
        // it in time alone, so its announcement holds one name.
        ++second;
        status.noteStatusRequest(true, QString());
        QCOMPARE(changed.count(), 2);
        QCOMPARE(namesOf(changed, 1), QStringList{"BackendLastRequestAt"});
    }

    void heldUpdateAndItsLastResult()
    {
        ServiceStatus status;
        status.setClock([&] { return m_now; });
        status.setHeldUpdate(QStringLiteral("0.0.15"), m_now.addSecs(3600));
        status.noteUpdateResult(QStringLiteral("the user is active; asking again later"));
        QCOMPARE(status.properties().value("UpdateVersion").toString(), QStringLiteral("0.0.15"));
        QCOMPARE(fromStatusTime(status.properties().value("UpdateDueAt").toULongLong()), m_now.addSecs(3600));
        QCOMPARE(fromStatusTime(status.properties().value("UpdateLastResultAt").toULongLong()), m_now);
        // None held: no due time either.
        status.setHeldUpdate(QString(), m_now);
        // The call passes a due time, but without a version it is dropped and reads as 0.
        QCOMPARE(status.properties().value("UpdateDueAt").toULongLong(), 0ull);
    }

    void sessionFollowsTheStateHolder()
    {
        // The instance and the holder are shared by the whole process, so the case ends with
        // destroy(), which also brings the ids back to -1.
        ServiceStatus* status = ServiceStatus::instance();
        LocalStateHolder::create(7, 42, QStringLiteral("secret"));
        QCOMPARE(status->properties().value("SignedIn").toBool(), true);
        QCOMPARE(status->properties().value("UserId").toInt(), 7);
        QCOMPARE(status->properties().value("ClientId").toInt(), 42);
        LocalStateHolder::destroy();
        QCOMPARE(status->properties().value("SignedIn").toBool(), false);
        QCOMPARE(status->properties().value("UserId").toInt(), -1);
        QCOMPARE(status->properties().value("ClientId").toInt(), -1);
    }
};

QTEST_GUILESS_MAIN(TestServiceStatus)
#include "tst_servicestatus.moc"
