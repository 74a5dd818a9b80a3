/*
 * Exercises the single LocalStateHolder instance and the signals that EventAggregator sends on its
 * behalf. A test creates the holder, hands it documents through updateDVState(), and watches the
 * current state, the signal count and the log together. A state replaces the current one, and is
 * announced, only if it is newer. The holder has to be created before use and destroyed before it
 * can be created again, while the aggregator is shared by the tests.
 */
#include "LogCapture.h"
#include "state/DVState.h"
#include "state/EventAggregator.h"
#include "state/LocalStateHolder.h"

#include <QtTest>

namespace {
// With valid set to false the object closes right after the timestamp. It is still well-formed
// JSON but lacks vpn_ip and connected_clients, so Parse() succeeds and DVState refuses it.
rapidjson::Document doc(const char* version, int timestamp, bool valid = true)
{
    const QByteArray json = QByteArray(R"({"max_vpn_connections":1,"current_vpn_connections":0,)"
                                       R"("max_dravik_connections":1,"current_dravik_connections":0,)"
                                       R"("vpn_status":"on","status_version":")") +
                            version + R"(","timestamp":)" + QByteArray::number(timestamp) +
                            (valid ? R"(,"vpn_ip":"1.2.3.4","connected_clients":{}})" : "}");
    rapidjson::Document d;
    d.Parse(json.constData());
    return d;
}
} // namespace

class TestLocalStateHolder : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this after each test function, a failed one included. Without it the next
    // create() would throw because an instance still exists.
    void cleanup() { LocalStateHolder::destroy(); }

    void passwordIsKeptAsBase64()
    {
        LocalStateHolder::create(1, 2, QStringLiteral("abc"));
        QCOMPARE(LocalStateHolder::instance()->encodedPassword(), QStringLiteral("YWJj"));
        LocalStateHolder::destroy();
        // The password is turned into UTF-8 before the encoding: ä takes two bytes, so 70 c3 a4
        // gives cMOk. Latin-1 would give cOQ= instead.
        LocalStateHolder::create(1, 2, QString::fromUtf8("pä"));
        QCOMPARE(LocalStateHolder::instance()->encodedPassword(), QStringLiteral("cMOk"));
    }

    void misuseThrowsPointer()
    {
        LogCapture log;
        // The exceptions are thrown as pointers, so the handlers must catch a pointer, and they
        // delete it as nobody else does.
        try {
            LocalStateHolder::instance();
            QFAIL("no throw");
        } catch (std::exception* e) {
            QCOMPARE(QString::fromUtf8(e->what()),
                     QStringLiteral("Tried to access local state holder instance, but no instance exists."));
            delete e;
        }
        LocalStateHolder::create(3, 4, "p");
        try {
            LocalStateHolder::create(5, 6, "q");
            QFAIL("no throw");
        } catch (std::exception* e) {
            delete e;
        }
        // The refused create() leaves the first holder in place, with client id 4 and not 6.
        QCOMPARE(LocalStateHolder::instance()->clientId(), 4);
        QCOMPARE(log.entries(),
                 (QStringList{
                     "ERROR: Tried to access local state holder instance, but no instance exists.",
                     "ERROR: Tried to create local state holder instance, but instance already exists."}));
    }

    void destroyWithoutInstance()
    {
        // cleanup() calls destroy() again after this test, so a call without an instance has to be
        // accepted.
        LocalStateHolder::destroy();
        QVERIFY(!LocalStateHolder::exists());
    }

    void acceptsOnlyNewerStates()
    {
        LocalStateHolder::create(1, 2, "pw");
        LocalStateHolder* holder = LocalStateHolder::instance();
        QSignalSpy changed(EventAggregator::instance(), &EventAggregator::sig_stateChangedEvent);
        LogCapture log;

        // The first state is taken whatever its tag, as there is none to compare it with.
        QVERIFY(holder->updateDVState(doc("a", 5)));
        QCOMPARE(changed.count(), 1);
        QVERIFY(log.contains("DEBUG: Received a newer DV state: a"));

        // true reports that the document was parsed, not that the state was taken: this one is
        // ignored and no signal follows.
        QVERIFY(holder->updateDVState(doc("a", 5)));
        // The spelling has to match the logged text letter by letter.
        QVERIFY(log.contains("DEBUG: Reveiced an older DV state: a"));
        QVERIFY(holder->updateDVState(doc("a", 9))); // same tag, later: not newer
        QVERIFY(holder->updateDVState(doc("b", 5))); // new tag, same time: not newer
        QCOMPARE(changed.count(), 1);
        QCOMPARE(holder->currentState()->statusVersion(), QStringLiteral("a"));

        QVERIFY(holder->updateDVState(doc("b", 6)));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(holder->currentState()->statusVersion(), QStringLiteral("b"));

        // Emptied so that the exact list below holds only the entries of the failing call.
        log.clear();
        // Tag c at 7 would beat b at 6, so only the shape can be the reason for the refusal. The
        // held state must survive it.
        QVERIFY(!holder->updateDVState(doc("c", 7, false)));
        QCOMPARE(log.entries(),
                 (QStringList{"ERROR: DVState::tryParseJson - Unexpected payload shape: vpn_ip",
                              "ERROR: LocalStateHolder::updateDVState failed to parse DVState"}));
        QCOMPARE(holder->currentState()->statusVersion(), QStringLiteral("b"));
        QCOMPARE(changed.count(), 2);
    }

    void receiverSeesNewStateInstalled()
    {
        LocalStateHolder::create(1, 2, "pw");
        QString seen;
        auto c = connect(EventAggregator::instance(), &EventAggregator::sig_stateChangedEvent, this,
                         [&] { seen = LocalStateHolder::instance()->currentState()->statusVersion(); });
        // Sender and receiver share a thread, so the handler runs inside this call. The new state
        // must be in place before the signal goes out, or seen would not become z.
        LocalStateHolder::instance()->updateDVState(doc("z", 1));
        // The aggregator outlives this test, and the lambda holds a reference to the local
        // variable seen.
        disconnect(c);
        QCOMPARE(seen, QStringLiteral("z"));
    }

    void hubPassesUpdateTextUnchanged()
    {
        QSignalSpy spy(EventAggregator::instance(), &EventAggregator::sig_updateAvailable);
        EventAggregator::instance()->publishUpdateAvailable(QString());
        EventAggregator::instance()->publishUpdateAvailable("KEY0,x#");
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), QString());
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("KEY0,x#"));
        // Senders and receivers meet only if instance() gives both the same object.
        QCOMPARE(EventAggregator::instance(), EventAggregator::instance());
    }
};

QTEST_GUILESS_MAIN(TestLocalStateHolder)
#include "tst_localstateholder.moc"
