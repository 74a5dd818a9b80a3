/*
 * Plays hand-built link, address and route events into NetworkChangeFilter and compares each
 * yes/no answer of note() with a table, then steps ChangeCoalescer through ten simulated seconds
 * and compares the times at which it fires. The builders in the anonymous namespace make the
 * events, and time is a plain integer, so nothing touches the real network or waits. The filter
 * remembers what earlier events told it. For that reason filter() replays the same snapshot into a
 * new filter for each row, and the order of the events within a row matters.
 */
#include "vpn/ChangeCoalescer.h"
#include "vpn/NetworkChangeFilter.h"

#include <QtTest>

namespace {
using platform::NetworkEvent;

NetworkEvent link(int index, bool running, bool initial = false)
{
    NetworkEvent e;
    e.kind = NetworkEvent::Kind::Link;
    e.linkIndex = index;
    e.linkName = QStringLiteral("eth%1").arg(index);
    e.running = running;
    e.initial = initial;
    return e;
}

// Only link events carry the tunnel mark. Address and route events for index 9 come without it, so
// the filter has to recognise them by the link index it noted earlier.
NetworkEvent tunnelLink(int index, bool running)
{
    NetworkEvent e = link(index, running);
    e.linkName = QStringLiteral("tun0");
    e.tunnelDevice = true;
    return e;
}

// The scope is not worked out from the address: a caller that passes a link-local or loopback
// address has to pass global = false itself if the event is to say so.
NetworkEvent address(int index, const char* ip, bool initial = false, bool global = true)
{
    NetworkEvent e;
    e.kind = NetworkEvent::Kind::Address;
    e.linkIndex = index;
    e.address = QHostAddress(QString::fromLatin1(ip));
    e.globalScope = global;
    e.initial = initial;
    return e;
}

NetworkEvent route(int index, const char* gateway, bool initial = false)
{
    NetworkEvent e;
    e.kind = NetworkEvent::Kind::Route;
    e.linkIndex = index;
    e.gateway = QHostAddress(QString::fromLatin1(gateway));
    e.initial = initial;
    return e;
}

// Works on its own copy, so the builders can be nested, as in removed(address(...)).
NetworkEvent removed(NetworkEvent e)
{
    e.removed = true;
    return e;
}
} // namespace

// QTest stores column values by meta type, so the list of events needs this before addColumn and
// QFETCH can use it.
Q_DECLARE_METATYPE(QList<platform::NetworkEvent>)

// Which reports of the kernel show a new way to the VPN server, and how a burst of them becomes one
// restart.
class TestNetworkChangeFilter : public QObject
{
    Q_OBJECT
private slots:
    // Each row feeds its reports after the same snapshot (eth2 up with 192.168.1.20 and the default
    // route via 192.168.1.1; the tunnel tun0 up with 10.208.0.2) and lists which reports count.
    void filter_data()
    {
        QTest::addColumn<QList<NetworkEvent>>("events");
        QTest::addColumn<QList<bool>>("counts");

        QTest::newRow("new address") << QList<NetworkEvent>{address(2, "192.168.7.20")} << QList<bool>{true};
        QTest::newRow("known address renewed")
            << QList<NetworkEvent>{address(2, "192.168.1.20")} << QList<bool>{false};
        // The loss itself is no new way to the server, but it must erase the address from what the
        // filter knows. Otherwise the second event would look like the renewal in the row above
        // and give false.
        QTest::newRow("address gone, then back")
            << QList<NetworkEvent>{removed(address(2, "192.168.1.20")), address(2, "192.168.1.20")}
            << QList<bool>{false, true};
        QTest::newRow("link-local IPv6 address")
            << QList<NetworkEvent>{address(2, "fe80::1", false, false)} << QList<bool>{false};
        QTest::newRow("global IPv6 address")
            << QList<NetworkEvent>{address(2, "2001:db8::5")} << QList<bool>{true};
        QTest::newRow("tunnel's own address")
            << QList<NetworkEvent>{address(9, "10.208.0.3"), route(9, "10.208.0.1")}
            << QList<bool>{false, false};
        // This event has globalScope set, so the scope cannot be what rejects it; the loopback
        // mark that filter() puts on link 1 has to.
        QTest::newRow("loopback address")
            << QList<NetworkEvent>{address(1, "127.0.0.2")} << QList<bool>{false};
        QTest::newRow("new default route")
            << QList<NetworkEvent>{route(2, "192.168.1.254")} << QList<bool>{true};
        QTest::newRow("same default route again")
            << QList<NetworkEvent>{route(2, "192.168.1.1")} << QList<bool>{false};
        QTest::newRow("default route gone, then back")
            << QList<NetworkEvent>{removed(route(2, "192.168.1.1")), route(2, "192.168.1.1")}
            << QList<bool>{false, true};
        // Link 2 has the default route from the snapshot, so its return counts. Link 5 further
        // down goes through the same two steps without a route and counts for nothing.
        QTest::newRow("carrier lost and regained on the way out")
            << QList<NetworkEvent>{link(2, false), link(2, true)} << QList<bool>{false, true};
        QTest::newRow("running link reported again")
            << QList<NetworkEvent>{link(2, true)} << QList<bool>{false};
        QTest::newRow("link without a default route comes up")
            << QList<NetworkEvent>{link(5, false), link(5, true)} << QList<bool>{false, false};
        QTest::newRow("tunnel device flaps")
            << QList<NetworkEvent>{tunnelLink(9, false), tunnelLink(9, true)} << QList<bool>{false, false};
        // Removal must also forget that link 2 was running, or the second event would pass for a
        // running link reported again.
        QTest::newRow("link removed and its index reused")
            << QList<NetworkEvent>{removed(link(2, false)), link(2, true)} << QList<bool>{false, true};
    }
    void filter()
    {
        QFETCH(QList<NetworkEvent>, events);
        QFETCH(QList<bool>, counts);
        NetworkChangeFilter filter;
        const QList<NetworkEvent> snapshot{
            link(1, true, true),
            link(2, true, true),
            address(1, "127.0.0.1", true, false),
            address(2, "192.168.1.20", true),
            route(2, "192.168.1.1", true),
        };
        for (const NetworkEvent& e : snapshot)
            QVERIFY(!filter.note(e));
        NetworkEvent tunnel = tunnelLink(9, true);
        tunnel.initial = true;
        QVERIFY(!filter.note(tunnel));
        QVERIFY(!filter.note(address(9, "10.208.0.2", true)));
        // The loopback device is marked as such.
        NetworkEvent lo = link(1, true);
        lo.loopback = true;
        // This report is not marked initial, yet it must not count, since link 1 has been running
        // since the snapshot.
        QVERIFY(!filter.note(lo));

        QList<bool> got;
        for (const NetworkEvent& e : events)
            got << filter.note(e);
        QCOMPARE(got, counts);
    }

    void snapshotNeverCounts()
    {
        // An address the filter does not know would normally count, as the row "new address"
        // shows; here the initial flag has to prevent it.
        NetworkChangeFilter filter;
        QVERIFY(!filter.note(address(2, "192.168.1.20", true)));
        QVERIFY(!filter.note(route(2, "192.168.1.1", true)));
        // Cleared, the same snapshot again counts for nothing.
        filter.clear();
        QVERIFY(!filter.note(address(2, "192.168.1.20", true)));
    }

    // Changes at the given times (ms); the times at which a restart fires, when the clock is read
    // every 10 ms until 10 s. Settle 400 ms, longest wait 2000 ms.
    void coalescing_data()
    {
        QTest::addColumn<QList<int>>("changes");
        QTest::addColumn<QList<int>>("fires");
        QTest::newRow("one change") << QList<int>{100} << QList<int>{500};
        QTest::newRow("burst settles") << QList<int>{0, 100, 200, 300} << QList<int>{700};
        // Each change moves the end of the settling time: the last one at 1350 gives 1350 + 400 =
        // 1750, still below the limit of 0 + 2000.
        QTest::newRow("ten changes in two seconds, one restart")
            << QList<int>{0, 150, 300, 450, 600, 750, 900, 1050, 1200, 1350} << QList<int>{1750};
        // Gaps of 200 ms never let 400 ms pass quietly, so the longest wait decides: 0 + 2000 =
        // 2000, then 2200 + 2000 = 4200. The third wait starts at 4400, and the last change at
        // 4800 lets it settle at 5200.
        QTest::newRow("endless burst still acts") << [] {
            QList<int> every200;
            for (int t = 0; t < 5000; t += 200)
                every200 << t;
            return every200;
        }() << QList<int>{2000, 4200, 5200};
        QTest::newRow("two bursts apart") << QList<int>{0, 3000} << QList<int>{400, 3400};
    }
    void coalescing()
    {
        QFETCH(QList<int>, changes);
        QFETCH(QList<int>, fires);
        ChangeCoalescer coalescer(400, 2000);
        QCOMPARE(coalescer.dueAtMs(), qint64(-1));
        QList<int> fired;
        // A change is noted before the due time is asked for in the same step. In the endless
        // burst the change at 2000 thus still belongs to the first restart; the other way round it
        // would open the next wait and the second restart would come at 4000.
        for (int now = 0; now <= 10000; now += 10) {
            if (changes.contains(now))
                coalescer.noteChange(now);
            if (coalescer.takeDue(now))
                fired << now;
        }
        QCOMPARE(fired, fires);
        // -1 means that no restart is pending, so no change may be left waiting after the last one
        // has fired.
        QCOMPARE(coalescer.dueAtMs(), qint64(-1));
    }
};

QTEST_APPLESS_MAIN(TestNetworkChangeFilter)
#include "tst_networkchangefilter.moc"
