/*
 * Feeds single lines of the management channel to parseManagementNotice() and checks the notice
 * that comes back. A line yields a hold with a pause in seconds, a state with its reason and local
 * address, or nothing to act on. The parser gets one line per call and the tests keep nothing
 * between calls, so rows can be added or reordered freely.
 */
#include "vpn/ManagementNotice.h"

#include <QtTest>

// The management channel's notices that the connector acts on, and everything it must not take for
// one.
class TestManagementNotice : public QObject
{
    Q_OBJECT
private slots:
    void parses_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("holdWait");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("local");

        // The enum values travel through the table as int, and parses() casts the parsed ones the
        // same way before comparing.
        const int none = int(ManagementNotice::Kind::None);
        const int hold = int(ManagementNotice::Kind::Hold);
        const int state = int(ManagementNotice::Kind::State);
        const int unknown = int(TunnelState::Unknown);

        // Line endings vary among the rows on purpose: CR LF, a lone line feed or none must not
        // change the result.
        QTest::newRow("start hold") << QByteArray(">HOLD:Waiting for hold release:0\r\n") << hold << 0
                                    << unknown << QString() << QString();
        QTest::newRow("restart hold asks a pause") << QByteArray(">HOLD:Waiting for hold release:5\n") << hold
                                                   << 5 << unknown << QString() << QString();
        QTest::newRow("hold without number")
            << QByteArray(">HOLD:Waiting for hold release") << hold << 0 << unknown << QString() << QString();
        // 999999 is a readable number and is cut to 3600 seconds, one hour. The next row's 14
        // digits do not fit a 32-bit integer and give 0, not the cap.
        QTest::newRow("hold, huge pause capped") << QByteArray(">HOLD:Waiting for hold release:999999")
                                                 << hold << 3600 << unknown << QString() << QString();
        QTest::newRow("hold, overflowing pause")
            << QByteArray(">HOLD:Waiting for hold release:99999999999999") << hold << 0 << unknown
            << QString() << QString();
        QTest::newRow("hold, negative pause") << QByteArray(">HOLD:Waiting for hold release:-3") << hold << 0
                                              << unknown << QString() << QString();
        // The reason is the field after the state name and the local address the one after that;
        // the fields behind them are not compared.
        QTest::newRow("connected")
            << QByteArray(">STATE:1702540000,CONNECTED,SUCCESS,10.208.0.2,127.0.0.1,28282,,\n") << state << 0
            << int(TunnelState::Connected) << QStringLiteral("SUCCESS") << QStringLiteral("10.208.0.2");
        QTest::newRow("reconnecting after ping-restart")
            << QByteArray(">STATE:1702540000,RECONNECTING,ping-restart,,,,,") << state << 0
            << int(TunnelState::Reconnecting) << QStringLiteral("ping-restart") << QString();
        QTest::newRow("reconnecting after SIGUSR1")
            << QByteArray(">STATE:1702540000,RECONNECTING,SIGUSR1,,,,,") << state << 0
            << int(TunnelState::Reconnecting) << QStringLiteral("SIGUSR1") << QString();
        QTest::newRow("bare state") << QByteArray(">STATE:1,WAIT") << state << 0 << int(TunnelState::Wait)
                                    << QString() << QString();
        // An unfamiliar name still makes a state notice, with its reason kept; only the state
        // itself becomes Unknown.
        QTest::newRow("unknown state name")
            << QByteArray(">STATE:1,FLYING,x") << state << 0 << unknown << QStringLiteral("x") << QString();
        QTest::newRow("names are exact") << QByteArray(">STATE:1,connected,x") << state << 0 << unknown
                                         << QStringLiteral("x") << QString();
        // The bytes 0x1b, 0x7f and 0xff drop out while the printable "[2J" stays, which leaves
        // "a[2Jb". The address holds nothing but 0x01 and so ends up empty.
        QTest::newRow("control characters dropped")
            << QByteArray(">STATE:1,EXITING,a\x1b[2Jb\x7f\xff,\x01") << state << 0
            << int(TunnelState::Exiting) << QStringLiteral("a[2Jb") << QString();
        QTest::newRow("state without fields")
            << QByteArray(">STATE:") << none << 0 << unknown << QString() << QString();
        QTest::newRow("command answer") << QByteArray("SUCCESS: hold release succeeded") << none << 0
                                        << unknown << QString() << QString();
        // The text ">HOLD:" counts only at the very start of a line, so a log message that quotes
        // it must not release or delay anything.
        QTest::newRow("log notice") << QByteArray(">LOG:1,I,>HOLD:fake") << none << 0 << unknown << QString()
                                    << QString();
        QTest::newRow("notice inside a line")
            << QByteArray("x>STATE:1,CONNECTED") << none << 0 << unknown << QString() << QString();
        QTest::newRow("empty") << QByteArray() << none << 0 << unknown << QString() << QString();
    }
    void parses()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(int, holdWait);
        QFETCH(int, state);
        QFETCH(QString, reason);
        QFETCH(QString, local);
        const ManagementNotice notice = parseManagementNotice(line);
        QCOMPARE(int(notice.kind), kind);
        QCOMPARE(notice.holdWaitSeconds, holdWait);
        // The last three columns matter for state notices only; in hold and none rows they are
        // fillers. The pause above is compared for every kind and must be 0 outside holds.
        if (notice.kind == ManagementNotice::Kind::State) {
            QCOMPARE(int(notice.state), state);
            QCOMPARE(notice.reason, reason);
            QCOMPARE(notice.localAddress, local);
        }
    }

    void longFieldsAreCut()
    {
        // The reason is 100000 ASCII characters, so bytes and characters count alike. It must
        // shrink to 256 without costing the notice its state.
        const QByteArray reason(100000, 'r');
        const ManagementNotice notice = parseManagementNotice(">STATE:1,RECONNECTING," + reason + ",,");
        QCOMPARE(notice.state, TunnelState::Reconnecting);
        QCOMPARE(notice.reason.size(), 256);
    }
};

QTEST_APPLESS_MAIN(TestManagementNotice)
#include "tst_managementnotice.moc"
