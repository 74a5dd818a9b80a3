/*
 * Checks isValidVpnServerAddress() against a table of inputs: IP addresses and host names must
 * pass, while option-like text, blanks, line breaks, path and shell characters must fail. QtTest
 * runs serverAddress() once for each row that serverAddress_data() adds.
 */
#include "vpn/VpnServerAddress.h"

#include <QtTest>

class TestVpnServerAddress : public QObject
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
        // This row and the next pin the length limit: 253 characters still pass, 254 do not.
        QTest::newRow("253 characters") << QString(253, QLatin1Char('a')) << true;
        QTest::newRow("254 characters") << QString(254, QLatin1Char('a')) << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("option") << "--up" << false;
        QTest::newRow("leading dash") << "-host" << false;
        QTest::newRow("space") << "1.2.3.4 --up x" << false;
        QTest::newRow("line feed") << "1.2.3.4\nhold release" << false;
        QTest::newRow("path") << "../etc" << false;
        QTest::newRow("shell") << "a;b" << false;
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("vpn.ä.org") << false;
        // The explicit length 3 keeps the NUL and the "b" behind it in the string.
        QTest::newRow("NUL") << QString::fromUtf8("a\0b", 3) << false;
    }

    void serverAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(isValidVpnServerAddress(address), valid);
    }
};

QTEST_GUILESS_MAIN(TestVpnServerAddress)
#include "tst_vpnserveraddress.moc"
