/*
 * Checks isValidVpnServerAddress() against a table of accepted and refused strings, and
 * RestartBackoff when nextDelayMs() is called without a time. With no release noted, the delays
 * then depend only on the number of failures since construction or the last reset().
 */
#include "vpn/RestartBackoff.h"
#include "vpn/VpnServerAddress.h"

#include <QtTest>

class TestVpnPolicy : public QObject
{
    Q_OBJECT
private slots:
    void serverAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("IPv4") << "10.1.2.3" << true;
        QTest::newRow("IPv6") << "fd00::1" << true;
        QTest::newRow("host name") << "vpn-1.Example.org" << true;
        // Only the total length is limited here: 253 letters without a dot pass, although DNS
        // allows no label over 63.
        QTest::newRow("253 characters") << QString(253, QLatin1Char('a')) << true;
        QTest::newRow("254 characters") << QString(254, QLatin1Char('a')) << false;
        QTest::newRow("empty") << "" << false;
        // A value with a dash in front could be read as an option if it became a command-line
        // argument.
        QTest::newRow("option") << "--up" << false;
        QTest::newRow("leading dash") << "-host" << false;
        QTest::newRow("space") << "1.2.3.4 --up x" << false;
        // The management channel works line by line, so the part after the line feed could act as
        // a command of its own.
        QTest::newRow("line feed") << "1.2.3.4\nhold release" << false;
        QTest::newRow("path") << "../etc" << false;
        QTest::newRow("shell") << "a;b" << false;
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("vpn.ä.org") << false;
        // The length is passed because fromUtf8() would otherwise stop at the NUL and test only
        // "a".
        QTest::newRow("NUL") << QString::fromUtf8("a\0b", 3) << false;
    }

    void serverAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(isValidVpnServerAddress(address), valid);
    }

    void backoff_data()
    {
        QTest::addColumn<int>("initial");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QList<int>>("delays");
        QTest::newRow("service") << 1000 << 60000
                                 << QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        QTest::newRow("maximum below initial") << 500 << 100 << QList<int>{500, 500};
        QTest::newRow("no delay") << 0 << 0 << QList<int>{0, 0};
        QTest::newRow("large maximum") << 1 << INT_MAX << QList<int>{1, 2, 4};
    }

    void backoff()
    {
        QFETCH(int, initial);
        QFETCH(int, maximum);
        QFETCH(QList<int>, delays);
        RestartBackoff backoff(initial, maximum);
        // The second round shows that reset() brings back the initial delay, even after the
        // maximum was reached.
        for (int round = 0; round < 2; ++round) {
            QList<int> got;
            for (int i = 0; i < delays.size(); ++i)
                got.append(backoff.nextDelayMs());
            QCOMPARE(got, delays);
            backoff.reset();
        }
    }

    void backoffStaysAtMaximum()
    {
        RestartBackoff backoff(1, INT_MAX);
        // Enough calls to double 1 beyond the range of int, where the result must hold at INT_MAX.
        for (int i = 0; i < 40; ++i)
            backoff.nextDelayMs();
        QCOMPARE(backoff.nextDelayMs(), INT_MAX);
    }
};

QTEST_GUILESS_MAIN(TestVpnPolicy)
#include "tst_vpnpolicy.moc"
