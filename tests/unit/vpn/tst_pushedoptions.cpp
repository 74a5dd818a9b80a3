/*
 * Feeds "name=value" lines to a PushedOptionsReader and checks the PushedOptions that come out. A
 * line can end in three ways: its value is taken into the device, server, domain or flag fields,
 * it leaves an entry in the refused list, or it is ignored without a trace. The tests go through
 * these outcomes in that order and end with the limit on the number of servers. read() makes a new
 * reader for each call, so nothing carries over from one test or row to the next.
 */
#include "vpn/PushedOptions.h"

#include <QtTest>

// The options a VPN server pushes, as openvpn reports them in its up event: what is taken, and what is
// refused because it is no plain address or domain name.
class TestPushedOptions : public QObject
{
    Q_OBJECT

    static PushedOptions read(const QList<QByteArray>& lines)
    {
        // One reader sees all lines before options() is asked, so duplicates and limits are judged
        // over the whole push and not line by line.
        PushedOptionsReader reader;
        for (const QByteArray& line : lines)
            reader.add(line);
        return reader.options();
    }

private slots:
    void takesTheServersPush()
    {
        // Options 1 and 3 name the same server, which must appear once. The search domain loses
        // its capitals and its final dot. ifconfig_local and script_type are neither taken nor
        // refused.
        const PushedOptions o = read({"dev=tun0", "foreign_option_1=dhcp-option DNS 10.208.0.1",
                                      "foreign_option_2=dhcp-option DOMAIN corp.example",
                                      "foreign_option_3=dhcp-option DNS 10.208.0.1",
                                      "foreign_option_4=dhcp-option DOMAIN-SEARCH Lab.Corp.Example.",
                                      "foreign_option_5=dhcp-option DNS6 fd00::53", "redirect_gateway=1",
                                      "ifconfig_local=10.208.0.2", "script_type=up"});
        QCOMPARE(o.device, QStringLiteral("tun0"));
        QCOMPARE(o.dnsServers, (QList<QHostAddress>{QHostAddress("10.208.0.1"), QHostAddress("fd00::53")}));
        QCOMPARE(o.domains, (QStringList{"corp.example", "lab.corp.example"}));
        QVERIFY(o.redirectsGateway);
        // The IPv6 DNS server above does not set this flag; in the next test ifconfig_ipv6_local
        // does.
        QVERIFY(!o.hasIpv6);
        QVERIFY(o.refused.isEmpty());
    }

    void takesOpenvpn26DnsOptions()
    {
        // The same lists are filled from variables that carry the bare value, without the
        // "dhcp-option" words in front.
        const PushedOptions o =
            read({"dns_server_0_address_1=10.208.0.1", "dns_server_0_address_2=2001:db8::1",
                  "dns_search_domain_1=corp.example", "ifconfig_ipv6_local=fd00::2"});
        QCOMPARE(o.dnsServers,
                 (QList<QHostAddress>{QHostAddress("10.208.0.1"), QHostAddress("2001:db8::1")}));
        QCOMPARE(o.domains, QStringList{"corp.example"});
        QVERIFY(!o.redirectsGateway);
        QVERIFY(o.hasIpv6);
    }

    void refusesHostileValues_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("address out of range") << QByteArray("foreign_option_1=dhcp-option DNS 999.1.1.1");
        QTest::newRow("short IPv4 form") << QByteArray("foreign_option_1=dhcp-option DNS 10.1");
        QTest::newRow("host name as server") << QByteArray("foreign_option_1=dhcp-option DNS dns.example");
        QTest::newRow("address with port") << QByteArray("dns_server_0_address_1=10.0.0.1:53");
        QTest::newRow("scoped IPv6") << QByteArray("dns_server_0_address_1=fe80::1%eth0");
        QTest::newRow("unspecified") << QByteArray("foreign_option_1=dhcp-option DNS 0.0.0.0");
        QTest::newRow("multicast") << QByteArray("foreign_option_1=dhcp-option DNS 224.0.0.251");
        QTest::newRow("broadcast") << QByteArray("foreign_option_1=dhcp-option DNS 255.255.255.255");
        QTest::newRow("extra words") << QByteArray("foreign_option_1=dhcp-option DNS 10.0.0.1 10.0.0.2");
        // A line break inside a value would start a line of its own once the value is written to a
        // line-based file such as resolv.conf.
        QTest::newRow("newline in domain") << QByteArray("foreign_option_2=dhcp-option DOMAIN a\nnameserver");
        QTest::newRow("resolv.conf injection")
            << QByteArray("dns_search_domain_1=corp.example\nnameserver 6.6.6.6");
        QTest::newRow("space in domain") << QByteArray("dns_search_domain_1=corp example");
        QTest::newRow("shell characters") << QByteArray("foreign_option_2=dhcp-option DOMAIN $(reboot)");
        QTest::newRow("routing-domain marker") << QByteArray("dns_search_domain_1=~.");
        // 64 characters is one more than DNS allows in a label; the name as a whole is short
        // enough.
        QTest::newRow("label over 63")
            << QByteArray("dns_search_domain_1=" + QByteArray(64, 'a') + ".example");
        // 50 times 5 characters plus the 7 of "example" make 257, over the limit of 253, while
        // each label stays far below 63. Only the check of the total length can refuse this one.
        QTest::newRow("name over 253") << [] {
            QByteArray name;
            for (int i = 0; i < 50; ++i)
                name += "abcd.";
            return QByteArray("dns_search_domain_1=") + name + "example";
        }();
        QTest::newRow("label starting with -") << QByteArray("dns_search_domain_1=-bad.example");
        QTest::newRow("empty label") << QByteArray("dns_search_domain_1=a..example");
        QTest::newRow("non-ASCII") << QByteArray("dns_search_domain_1=b\xc3\xbcro.example");
        QTest::newRow("over-long value")
            << QByteArray("foreign_option_1=dhcp-option DOMAIN " + QByteArray(5000, 'a'));
        QTest::newRow("not a dhcp-option") << QByteArray("foreign_option_9=route 0.0.0.0 0.0.0.0");
        QTest::newRow("hostile device") << QByteArray("dev=tun0;rm");
    }
    void refusesHostileValues()
    {
        QFETCH(QByteArray, line);
        const PushedOptions o = read({line});
        QCOMPARE(o.refused.size(), 1);
        QVERIFY(o.dnsServers.isEmpty());
        QVERIFY(o.domains.isEmpty());
        QVERIFY(o.device.isEmpty());
        // The refusal names the option in printable text only.
        for (QChar c : o.refused.first())
            QVERIFY(c.unicode() >= 0x20 && c.unicode() < 0x7f);
    }

    void ignoresOptionsOfOtherSystems()
    {
        // Being unknown is no reason for a refusal. "garbage" has no equals sign and "=x" has no
        // name, and both are passed over in the same way as the Windows options.
        const PushedOptions o =
            read({"foreign_option_1=dhcp-option WINS 10.0.0.9", "foreign_option_2=dhcp-option DISABLE-NBT",
                  "untrusted_ip=1.2.3.4", "garbage", "=x"});
        QVERIFY(o.refused.isEmpty());
        QVERIFY(!o.hasDns());
    }

    void boundsTheLists()
    {
        QList<QByteArray> lines;
        for (int i = 1; i <= 20; ++i)
            lines << "dns_server_0_address_" + QByteArray::number(i) + "=10.0.0." + QByteArray::number(i);
        // All 20 addresses are valid and different, so only the limit can stop them: 8 are kept
        // and each of the other 12 leaves its own refusal.
        const PushedOptions o = read(lines);
        QCOMPARE(o.dnsServers.size(), 8);
        QCOMPARE(o.refused.size(), 12);
    }
};

QTEST_APPLESS_MAIN(TestPushedOptions)
#include "tst_pushedoptions.moc"
