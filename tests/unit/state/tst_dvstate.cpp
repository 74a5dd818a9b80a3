/*
 * Parses status documents into DVState and checks the values, the refusals with their log lines,
 * and the rule for which of two states is newer. Most input comes from one valid base document in
 * which withMember() swaps or removes a single top-level member, so a failure can be traced to
 * that member. The tests parse with 7 as the own client id, which separates the own machine from
 * the connected ones. The last tests build ServerMessage and Machine directly, without a document.
 */
#include "LogCapture.h"
#include "state/DVState.h"

#include <QtTest>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {
// Accepted as it stands, so a row that swaps one member tests that member alone. It has no
// messages member.
const char* const kBase = R"({"max_vpn_connections":5,"current_vpn_connections":1,"max_dravik_connections":3,
"current_dravik_connections":2,"vpn_status":"on","status_version":"v1","timestamp":10,"vpn_ip":"10.0.0.1",
"connected_clients":{"7":{"name":"own","virtual_ip":"10.8.0.2","vpn_status":"on"},
"8":{"name":"other","virtual_ip":"10.8.0.3","vpn_status":"off"}}})";

rapidjson::Document parse(const QByteArray& json)
{
    // Parse() copies the strings into the document, so json may be a temporary, as it is in the
    // calls below.
    rapidjson::Document doc;
    doc.Parse(json.constData(), static_cast<size_t>(json.size()));
    return doc;
}

// Replaces one top-level member of the base document ("" value removes it).
QByteArray withMember(const QByteArray& key, const QByteArray& value)
{
    rapidjson::Document doc = parse(kBase);
    // Does nothing for a key that the base lacks, such as messages, which is then simply added at
    // the end.
    doc.RemoveMember(key.constData());
    QByteArray out = "{";
    bool first = true;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        // Each member gets a new buffer, since a Writer produces one complete JSON value. The
        // output is compact, without spaces or line breaks.
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        it->value.Accept(w);
        out += QByteArray(first ? "" : ",") + "\"" + it->name.GetString() + "\":" + buf.GetString();
        first = false;
    }
    // The value goes in as raw text, so rows can give wrong types or repeated keys. For key
    // timestamp and value -1 the object ends with "timestamp":-1. An empty value leaves the member
    // out.
    if (!value.isEmpty())
        out += QByteArray(first ? "" : ",") + "\"" + key + "\":" + value;
    return out + "}";
}
} // namespace

// Each test parses into DVState objects of its own, so no state carries over from one test or row
// to the next.
class TestDVState : public QObject
{
    Q_OBJECT
private slots:
    void parsesFullDocument()
    {
        DVState state;
        // The second argument is the own client id: entry 7 goes to ownMachine() and is left out
        // of connectedMachines().
        QVERIFY(state.tryParseJson(parse(kBase), 7));
        QCOMPARE(state.maxVpnConnections(), 5);
        QCOMPARE(state.currentClientConnections(), 2);
        QCOMPARE(state.vpnAddress(), QStringLiteral("10.0.0.1"));
        QCOMPARE(state.statusVersion(), QStringLiteral("v1"));
        QCOMPARE(state.timestamp(), uint64_t(10));
        QVERIFY(state.ownMachine());
        QCOMPARE(state.ownMachine()->name(), QStringLiteral("own"));
        QCOMPARE(state.ownMachine()->virtualIp(), QStringLiteral("10.8.0.2"));
        QCOMPARE(state.connectedMachines().size(), 1);
        QCOMPARE(state.connectedMachines().at(0)->clientId(), 8);
        QCOMPARE(state.connectedMachines().at(0)->virtualIp(), QString()); // not On: no address
        // The document has no messages member, and that is accepted as an empty list.
        QVERIFY(state.messages().isEmpty());
    }

    void shapeErrors_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        // The name expected in the log line. A faulty client member is named bare, a faulty
        // message member with messages: in front.
        QTest::addColumn<QString>("field");
        QTest::newRow("max missing") << QByteArray("max_vpn_connections") << QByteArray()
                                     << "max_vpn_connections";
        // 2147483648 is 2 to the power 31, one more than a signed 32-bit number can hold.
        QTest::newRow("max too big") << QByteArray("max_vpn_connections") << QByteArray("2147483648")
                                     << "max_vpn_connections";
        QTest::newRow("current_dravik string") << QByteArray("current_dravik_connections")
                                               << QByteArray("\"1\"") << "current_dravik_connections";
        QTest::newRow("vpn_status number") << QByteArray("vpn_status") << QByteArray("1") << "vpn_status";
        QTest::newRow("status_version missing")
            << QByteArray("status_version") << QByteArray() << "status_version";
        QTest::newRow("timestamp fraction") << QByteArray("timestamp") << QByteArray("1.5") << "timestamp";
        QTest::newRow("timestamp negative") << QByteArray("timestamp") << QByteArray("-1") << "timestamp";
        QTest::newRow("timestamp string") << QByteArray("timestamp") << QByteArray("\"12\"") << "timestamp";
        QTest::newRow("vpn_ip missing") << QByteArray("vpn_ip") << QByteArray() << "vpn_ip";
        QTest::newRow("clients missing")
            << QByteArray("connected_clients") << QByteArray() << "connected_clients";
        QTest::newRow("clients not object")
            << QByteArray("connected_clients") << QByteArray("[]") << "connected_clients";
        QTest::newRow("client no name")
            << QByteArray("connected_clients") << QByteArray(R"({"1":{"virtual_ip":"","vpn_status":"on"}})")
            << "name";
        QTest::newRow("client no virtual_ip")
            << QByteArray("connected_clients") << QByteArray(R"({"1":{"name":"a","vpn_status":"on"}})")
            << "virtual_ip";
        // virtual_ip and vpn_status both have the wrong type here, and the report must name
        // vpn_status.
        QTest::newRow("client status number")
            << QByteArray("connected_clients")
            << QByteArray(R"({"1":{"name":"a","virtual_ip":1,"vpn_status":2}})") << "vpn_status";
        // A client that is no object has no member to blame, so the container is reported.
        QTest::newRow("client not object")
            << QByteArray("connected_clients") << QByteArray(R"({"1":null})") << "connected_clients";
        QTest::newRow("message id") << QByteArray("messages")
                                    << QByteArray(R"({"a":{"id":"1","format":"f","format_args":{}}})")
                                    << "messages:id";
        QTest::newRow("message format")
            << QByteArray("messages") << QByteArray(R"({"a":{"id":1,"format_args":{}}})")
            << "messages:format";
        QTest::newRow("message args missing")
            << QByteArray("messages") << QByteArray(R"({"a":{"id":1,"format":"f"}})")
            << "messages:format_args";
        QTest::newRow("message arg number")
            << QByteArray("messages") << QByteArray(R"({"a":{"id":1,"format":"f","format_args":{"x":1}}})")
            << "messages:format_args";
        QTest::newRow("messages not object") << QByteArray("messages") << QByteArray("3") << "messages";
    }

    void shapeErrors()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QString, field);
        // Set up before the parse so that the error is caught. The comparison below takes the
        // whole list, so exactly one entry may be logged, even where two members are wrong.
        LogCapture log;
        DVState state;
        QVERIFY(!state.tryParseJson(parse(withMember(key, value)), 7));
        QCOMPARE(log.entries(),
                 QStringList{"ERROR: DVState::tryParseJson - Unexpected payload shape: " + field});
    }

    void acceptedVariants()
    {
        DVState a;
        // null counts as no address, whereas a missing vpn_ip is refused in shapeErrors().
        QVERIFY(a.tryParseJson(parse(withMember("vpn_ip", "null")), 7));
        QCOMPARE(a.vpnAddress(), QString());

        DVState b;
        // 8589934592 is 2 to the power 33, so a 32-bit timestamp could not hold it.
        QVERIFY(b.tryParseJson(parse(withMember("timestamp", "8589934592")), 7));
        QCOMPARE(b.timestamp(), uint64_t(8589934592ULL));

        DVState c;
        QVERIFY(c.tryParseJson(parse(withMember("connected_clients", "{}")), 7));
        QVERIFY(!c.ownMachine());
        QVERIFY(c.connectedMachines().isEmpty());

        DVState d;
        QVERIFY(d.tryParseJson(
            parse(withMember("messages", R"({"x":{"id":2,"format":"f","format_args":{"b":"one","a":"two"}},)"
                                         R"("y":{"id":9,"format":"g","format_args":{}}})")),
            7));
        QCOMPARE(d.messages().size(), 2);
        // The arguments keep the order of the document, where b stands before a. Sorted by key
        // they would come out as two, one.
        QCOMPARE(d.messages().at(0)->formatArgs(), (QStringList{"one", "two"}));
        QCOMPARE(d.messages().at(0)->GetStringKey(), QStringLiteral("DisconnectionNow"));
        // Parsing accepts id 9 although messageKeyOutOfBounds() finds 3 already too high: the
        // range matters to GetStringKey(), not to the parser.
        QVERIFY(d.messages().at(1)->formatArgs().isEmpty());
    }

    void machineOrderAndOwnEntry()
    {
        DVState state;
        // Client 7 is there twice, and both entries reach the parser because withMember() adds the
        // text unchanged. The later one wins, and the earlier one must not turn up among the
        // connected machines.
        QVERIFY(state.tryParseJson(
            parse(withMember("connected_clients",
                             R"({"3":{"name":"c","virtual_ip":"x","vpn_status":"ON"},)"
                             R"("7":{"name":"first","virtual_ip":"x","vpn_status":"on"},)"
                             R"("abc":{"name":"zero","virtual_ip":"x","vpn_status":"Pending"},)"
                             R"("7":{"name":"second","virtual_ip":"y","vpn_status":"off"}})")),
            7));
        QCOMPARE(state.ownMachine()->name(), QStringLiteral("second"));
        QCOMPARE(state.ownMachine()->status(), Off);
        QCOMPARE(state.connectedMachines().size(), 2);
        // The status is read without regard to case, so ON counts as on.
        QCOMPARE(state.connectedMachines().at(0)->status(), On);
        QCOMPARE(state.connectedMachines().at(0)->virtualIp(), QStringLiteral("x"));
        // The key abc is no number; it becomes id 0 instead of failing the parse.
        QCOMPARE(state.connectedMachines().at(1)->clientId(), 0);
        QCOMPARE(state.connectedMachines().at(1)->status(), Pending);
    }

    void isNewerThan_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("timestamp");
        QTest::addColumn<QString>("otherVersion");
        QTest::addColumn<int>("otherTimestamp");
        QTest::addColumn<bool>("newer");
        // Newer takes both a different tag and a strictly later time. With b at 5 against a at 4
        // both hold; at 5 against 5 the time fails.
        QTest::newRow("new tag, later") << "b" << 5 << "a" << 4 << true;
        QTest::newRow("new tag, same time") << "b" << 5 << "a" << 5 << false;
        QTest::newRow("new tag, earlier") << "b" << 4 << "a" << 5 << false;
        // A repeated tag is not newer, even at 9 against 1.
        QTest::newRow("same tag, later") << "a" << 9 << "a" << 1 << false;
    }

    void isNewerThan()
    {
        QFETCH(QString, version);
        QFETCH(int, timestamp);
        QFETCH(QString, otherVersion);
        QFETCH(int, otherTimestamp);
        QFETCH(bool, newer);
        DVState self, other;
        // The searched text has no space after the colon because withMember() writes members that
        // way. If that changed, nothing would be replaced and both timestamps would stay at 10.
        QVERIFY(self.tryParseJson(
            parse(withMember("status_version", "\"" + version.toUtf8() + "\"")
                      .replace("\"timestamp\":10", "\"timestamp\":" + QByteArray::number(timestamp))),
            7));
        QVERIFY(other.tryParseJson(
            parse(withMember("status_version", "\"" + otherVersion.toUtf8() + "\"")
                      .replace("\"timestamp\":10", "\"timestamp\":" + QByteArray::number(otherTimestamp))),
            7));
        QCOMPARE(self.isNewerThan(&other), newer);
        // With no state to compare against, the answer is true whatever the tag and time.
        QVERIFY(self.isNewerThan(nullptr));
    }

    void messageKeyOutOfBounds()
    {
        LogCapture log;
        // Keys exist for ids 1 and 2, so these values lie just below the range, just above it and
        // under zero. Each call gives an empty key and logs one error.
        for (int id : {0, 3, -1})
            QCOMPARE(ServerMessage(id, "f", {}).GetStringKey(), QString());
        QCOMPARE(log.count("ERROR: ServerMessage::GetStringKey: key out of bounds."), 3);
        QCOMPARE(ServerMessage(1, "f", {}).GetStringKey(), QStringLiteral("DisconnectionIn"));
    }

    void machineDump()
    {
        Machine m("box", "10.1.1.1", "on", 12);
        // The status is written as a number, 0 for "on", and each line ends with a break, the last
        // one included.
        QCOMPARE(m.dump(), QStringLiteral("Name box\nVirtual IP 10.1.1.1\nVPN status 0\nClient id 12\n"));
        QCOMPARE(m.secondStatus(), On);
    }
};

QTEST_GUILESS_MAIN(TestDVState)
#include "tst_dvstate.moc"
