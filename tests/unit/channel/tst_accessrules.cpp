#include "channel/AccessCache.h"
#include "channel/ClientAccess.h"
#include "channel/RateBudget.h"
#include "channel/RefusalCounter.h"

#include <QtTest>

#include <atomic>

// What a flood of connections may cost, step by step on a clock that the tests set: how many
// users are looked up each second, how long an answer counts, and which refusals reach the log.
//
// The steps of a row are words separated by spaces, one step per string:
//   "take T Y [W]"       the budget at T ms grants one (Y) or not (N); W: ms until its next window
//   "store U Y T"        the cache keeps "user U allowed" (Y) or "refused" (N) from T on
//   "find U T Y|N|-"     the cache's answer for U at T (- when it has none)
//   "note O T full|count [closed]"  a refusal of owner O at T is logged in full or only counted
//                        ("closed": the connection was closed without a look at its user)
//   "due T O:N ..."      the summaries due at T (owner:count), none when nothing follows
namespace {
QStringList words(const QString& step)
{
    return step.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString verdictName(ClientAccess::Verdict verdict)
{
    switch (verdict) {
    case ClientAccess::Verdict::Allowed:
        return QStringLiteral("Allowed");
    case ClientAccess::Verdict::Refused:
        return QStringLiteral("Refused");
    case ClientAccess::Verdict::Pending:
        return QStringLiteral("Pending");
    case ClientAccess::Verdict::Busy:
        return QStringLiteral("Busy");
    }
    return QString();
}

// A ClientAccess with a clock and lookups of the test's own: the group (when there is one) holds
// `members`, the users at the machine are `atMachine`; logind answers at once unless held.
struct AccessRig
{
    qint64 now = 0;
    std::atomic<int> groupLookups{0};
    int sessionLookups = 0;
    bool holdSessions = false;
    QList<std::function<void(const QList<uint>&)>> heldSessions;
    QStringList decided;
    std::unique_ptr<ClientAccess> access;

    AccessRig(bool groupExists, const QList<uint>& members, const QList<uint>& atMachine, int perSecond)
    {
        ClientAccessSettings settings;
        settings.groupName = QStringLiteral("testers");
        settings.groupMembership = [this, groupExists, members](const QString& group, uint uid) {
            ++groupLookups;
            if (!groupExists || group != QLatin1String("testers"))
                return platform::GroupMembership::NoSuchGroup;
            return members.contains(uid) ? platform::GroupMembership::Member
                                         : platform::GroupMembership::NotMember;
        };
        settings.askSessionUsers = [this, atMachine](std::function<void(const QList<uint>&)> done) {
            ++sessionLookups;
            if (holdSessions)
                heldSessions.append(done);
            else
                done(atMachine);
        };
        settings.clock = [this] { return now; };
        settings.lookupsPerSecond = perSecond;
        access = std::make_unique<ClientAccess>(settings);
        QObject::connect(access.get(), &ClientAccess::sig_decided, [this](uint uid, bool allowed) {
            decided.append(QStringLiteral("%1:%2").arg(uid).arg(allowed ? "Y" : "N"));
        });
    }
};
} // namespace

class TestAccessRules : public QObject
{
    Q_OBJECT

private slots:
    void rateBudget_data()
    {
        QTest::addColumn<int>("perSecond");
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("two a second")
            << 2 << QStringList{"take 0 Y 1000",    "take 10 Y",   "take 20 N 980", "take 999 N 1",
                                "take 1000 Y 1000", "take 1001 Y", "take 1002 N"};
        // The next window opens with the first use after the last one closed.
        QTest::newRow("a window opens with its first use")
            << 1
            << QStringList{"take 0 Y", "take 500 N 500", "take 1500 Y 1000", "take 2499 N 1", "take 2500 Y"};
        QTest::newRow("none at all") << 0 << QStringList{"take 0 N", "take 5000 N"};
        QTest::newRow("a clock that went back opens a window")
            << 1 << QStringList{"take 5000 Y", "take 4000 Y"};
    }

    void rateBudget()
    {
        QFETCH(int, perSecond);
        QFETCH(QStringList, steps);
        RateBudget budget(perSecond, 1000);
        for (const QString& step : steps) {
            const QStringList w = words(step);
            const qint64 at = w.at(1).toLongLong();
            QCOMPARE(budget.take(at) ? QStringLiteral("Y") : QStringLiteral("N"), w.at(2));
            if (w.size() > 3)
                QCOMPARE(budget.untilNextWindow(at), w.at(3).toLongLong());
        }
    }

    void accessCache_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("an answer counts for five seconds")
            << 8 << QStringList{"store 7 Y 1000", "find 7 1000 Y", "find 7 5999 Y", "find 7 6000 -"};
        QTest::newRow("a refusal is kept as well")
            << 8 << QStringList{"store 8 N 0", "find 8 1 N", "find 9 1 -"};
        QTest::newRow("a newer answer replaces the older")
            << 8 << QStringList{"store 7 Y 0", "store 7 N 3000", "find 7 7000 N", "find 7 8000 -"};
        QTest::newRow("full: answers that expired make room")
            << 2
            << QStringList{"store 1 Y 0", "store 2 Y 0", "store 3 N 5000", "find 3 5000 N", "find 1 5000 -"};
        QTest::newRow("full of valid answers: the new one is not kept")
            << 2 << QStringList{"store 1 Y 0",  "store 2 N 0",  "store 3 Y 100",
                                "find 3 100 -", "find 1 100 Y", "find 2 100 N"};
        QTest::newRow("full: a user's own answer is still renewed")
            << 2 << QStringList{"store 1 Y 0", "store 2 Y 0", "store 2 N 100", "find 2 100 N"};
        QTest::newRow("a clock that went back finds nothing")
            << 8 << QStringList{"store 1 Y 1000", "find 1 500 -"};
    }

    void accessCache()
    {
        QFETCH(int, capacity);
        QFETCH(QStringList, steps);
        AccessCache cache(5000, capacity);
        for (const QString& step : steps) {
            const QStringList w = words(step);
            if (w.at(0) == QLatin1String("store")) {
                cache.store(w.at(1).toUInt(), w.at(2) == QLatin1String("Y"), w.at(3).toLongLong());
                continue;
            }
            bool allowed = false;
            const bool found = cache.find(w.at(1).toUInt(), w.at(2).toLongLong(), allowed);
            QCOMPARE(found ? (allowed ? QStringLiteral("Y") : QStringLiteral("N")) : QStringLiteral("-"),
                     w.at(3));
        }
    }

    void refusalCounter_data()
    {
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("logged once, then counted and summed up after a minute") << QStringList{
            "note 5 0 full", "note 5 10 count", "note 5 20 count", "due 59999", "due 60000 5:3"};
        QTest::newRow("a lone refusal gets no summary") << QStringList{
            "note 5 0 full", "due 60000", "note 5 70000 count", "due 119999", "due 120000 5:1"};
        QTest::newRow("a quiet minute forgets the owner") << QStringList{
            "note 5 0 full", "note 5 1 count", "due 60000 5:2", "due 120000", "note 5 120001 full"};
        QTest::newRow("a summary a minute while the flood lasts")
            << QStringList{"note 5 0 full",       "note 5 30000 count", "due 61000 5:2", "note 5 90000 count",
                           "note 5 100000 count", "due 120999",         "due 121000 5:2"};
        QTest::newRow("owners apart, each in a window of its own")
            << QStringList{"note 5 0 full",      "note 6 30000 full", "note 5 40000 count",
                           "note 6 50000 count", "due 60000 5:2",     "due 90000 6:2"};
        QTest::newRow("closed unexamined: counted; the first refusal of the user is still logged")
            << QStringList{"note 5 0 count closed", "note 5 1 count closed", "note 5 2 full",
                           "note 5 3 count", "due 60000 5:4"};
        QTest::newRow("users the system cannot name")
            << QStringList{"note -1 0 full", "note -1 5 count", "due 60000 -1:2"};
    }

    void refusalCounter()
    {
        QFETCH(QStringList, steps);
        RefusalCounter counter(60000);
        for (const QString& step : steps) {
            QStringList w = words(step);
            const qint64 at = w.at(w.at(0) == QLatin1String("due") ? 1 : 2).toLongLong();
            if (w.at(0) == QLatin1String("note")) {
                const bool full =
                    counter.note(w.at(1).toLongLong(), at, w.value(4) != QLatin1String("closed"));
                QCOMPARE(full ? QStringLiteral("full") : QStringLiteral("count"), w.at(3));
                continue;
            }
            QStringList due;
            for (const RefusalCounter::Summary& summary : counter.takeDue(at))
                due.append(QStringLiteral("%1:%2").arg(summary.owner).arg(summary.count));
            QCOMPARE(due, w.mid(2));
        }
    }

    // Users beyond those told apart share one count, so that many user ids cannot make many lines.
    void manyOwnersShareACount()
    {
        RefusalCounter counter(60000);
        for (int uid = 1000; uid < 1000 + RefusalCounter::kMaxOwners; ++uid)
            QVERIFY(counter.note(uid, 0));
        qint64 counted = 0;
        QVERIFY(counter.note(5000, 1, true, &counted));
        QCOMPARE(counted, RefusalCounter::kOtherOwners);
        QVERIFY(!counter.note(5001, 2, true, &counted));
        QCOMPARE(counted, RefusalCounter::kOtherOwners);
        QVERIFY(!counter.note(1000, 3, true, &counted));
        QCOMPARE(counted, qint64(1000));
        QCOMPARE(counter.takeDue(60001).size(), 2);
    }

    // The rules together: who is looked up, when an answer is reused, and how many lookups a
    // burst costs. Steps: "check U T Verdict", "settle" (wait for the lookups under way; the
    // answers that arrived are compared), "lookups G S" (group and logind lookups so far).
    void clientAccess_data()
    {
        QTest::addColumn<bool>("groupExists");
        QTest::addColumn<QList<uint>>("members");
        QTest::addColumn<QList<uint>>("atMachine");
        QTest::addColumn<int>("perSecond");
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("root needs no lookup") << false << QList<uint>{} << QList<uint>{} << 20
                                              << QStringList{"check 0 0 Allowed", "lookups 0 0"};
        QTest::newRow("a member: one lookup, its answer kept five seconds")
            << true << QList<uint>{5} << QList<uint>{} << 20
            << QStringList{"check 5 0 Pending",    "settle 5:Y", "check 5 4999 Allowed", "lookups 1 0",
                           "check 5 5000 Pending", "settle 5:Y", "lookups 2 0"};
        QTest::newRow("a burst of one user waits for one lookup")
            << true << QList<uint>{} << QList<uint>{} << 20
            << QStringList{"check 5 0 Pending", "check 5 1 Pending", "check 5 2 Pending",
                           "settle 5:N",        "check 5 3 Refused", "lookups 1 0"};
        QTest::newRow("lookups beyond the second's budget are not begun")
            << true << QList<uint>{} << QList<uint>{} << 2
            << QStringList{"check 5 0 Pending", "check 6 0 Pending",    "check 7 0 Busy", "check 7 999 Busy",
                           "settle 5:N 6:N",    "check 7 1000 Pending", "settle 7:N",     "lookups 3 0"};
        QTest::newRow("no group: logind once for everyone waiting, its answer kept as well")
            << false << QList<uint>{} << QList<uint>{6} << 20
            << QStringList{"check 5 0 Pending", "check 6 0 Pending",    "settle 5:N 6:Y",
                           "lookups 2 1",       "check 7 4999 Pending", "settle 7:N",
                           "lookups 3 1",       "check 8 5000 Pending", "settle 8:N",
                           "lookups 4 2"};
        QTest::newRow("the group decides where it exists")
            << true << QList<uint>{} << QList<uint>{5} << 20
            << QStringList{"check 5 0 Pending", "settle 5:N", "lookups 1 0"};
    }

    void clientAccess()
    {
        QFETCH(bool, groupExists);
        QFETCH(QList<uint>, members);
        QFETCH(QList<uint>, atMachine);
        QFETCH(int, perSecond);
        QFETCH(QStringList, steps);

        AccessRig rig(groupExists, members, atMachine, perSecond);
        for (const QString& step : steps) {
            const QStringList w = words(step);
            if (w.at(0) == QLatin1String("check")) {
                rig.now = w.at(2).toLongLong();
                QCOMPARE(verdictName(rig.access->check(w.at(1).toUInt())), w.at(3));
            } else if (w.at(0) == QLatin1String("settle")) {
                const QStringList expected = w.mid(1);
                QTRY_COMPARE(rig.decided, expected);
                rig.decided.clear();
            } else {
                QCOMPARE(rig.groupLookups.load(), w.at(1).toInt());
                QCOMPARE(rig.sessionLookups, w.at(2).toInt());
            }
        }
    }

    // Lookups under way are bounded: while logind does not answer, at most kMaxLookups users
    // wait for it and the rest are not looked up; its late answer reaches them all.
    void lookupsUnderWayAreBounded()
    {
        AccessRig rig(false, {}, {}, 1000);
        rig.holdSessions = true;
        for (uint uid = 100; uid < 100 + ClientAccess::kMaxLookups; ++uid)
            QCOMPARE(rig.access->check(uid), ClientAccess::Verdict::Pending);
        QCOMPARE(rig.access->check(99), ClientAccess::Verdict::Busy);
        QTRY_COMPARE(rig.groupLookups.load(), ClientAccess::kMaxLookups);
        QTRY_COMPARE(rig.heldSessions.size(), 1);
        QTest::qWait(50);
        QVERIFY(rig.decided.isEmpty());

        rig.heldSessions.takeFirst()(QList<uint>{100});
        QCOMPARE(rig.decided.size(), ClientAccess::kMaxLookups);
        QCOMPARE(rig.decided.first(), QStringLiteral("100:Y"));
        QCOMPARE(rig.decided.last(), QStringLiteral("%1:N").arg(100 + ClientAccess::kMaxLookups - 1));
        QCOMPARE(rig.access->check(99), ClientAccess::Verdict::Pending);
    }
};

QTEST_GUILESS_MAIN(TestAccessRules)
#include "tst_accessrules.moc"
