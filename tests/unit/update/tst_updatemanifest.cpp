/*
 * Checks how an update manifest is read and written and how client versions are ordered, mostly
 * with table rows. Qt Test runs each _data slot first and then calls the slot of the same name
 * once per row, so QFETCH must match the column names and types declared there. Rejected manifests
 * must give the exact reason text, while accepted ones are also written out and read again.
 */
#include "update/ClientVersion.h"
#include "update/UpdateManifest.h"

#include <QtTest>

namespace {
// 16 digits repeated 8 times give the 128 hexadecimal digits, or 64 bytes, of a SHA-512 digest.
const QByteArray kDigestHex = QByteArray("0123456789abcdef").repeated(8);

// Values go in unchecked so that a row can spoil one field and keep the rest good. Line order and
// the final line feed are fixed here; rows that break those edit or build the text themselves.
QByteArray manifestText(const QByteArray& format, const QByteArray& version, const QByteArray& size,
                        const QByteArray& digest)
{
    return "format " + format + "\nversion " + version + "\nsize " + size + "\nsha512 " + digest + "\n";
}
} // namespace

// The signed manifest of an update and the version order it is checked with.
class TestUpdateManifest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason"); // empty: parses

        const QByteArray good = manifestText("1", "0.0.15", "48213504", kDigestHex);
        QTest::newRow("valid") << good << "";
        QTest::newRow("upper-case digest") << manifestText("1", "0.0.15", "1", kDigestHex.toUpper()) << "";
        QTest::newRow("one-component version") << manifestText("1", "2", "1", kDigestHex) << "";
        QTest::newRow("format 2") << manifestText("2", "0.0.15", "1", kDigestHex) << "not format 1";
        QTest::newRow("no final line feed") << good.chopped(1) << "the last line has no line feed";
        // The carriage return stays at the end of the first line's value, so the format check
        // fails before any later field is looked at.
        QTest::newRow("CR LF") << QByteArray(good).replace("\n", "\r\n") << "not format 1";
        QTest::newRow("extra line") << good + "signer me\n"
                                    << "5 lines, not 4";
        QTest::newRow("lines swapped") << "format 1\nsize 1\nversion 0.0.15\nsha512 " + kDigestHex + "\n"
                                       << "no dotted decimal version";
        QTest::newRow("two spaces") << manifestText("1", " 0.0.15", "1", kDigestHex)
                                    << "no dotted decimal version";
        QTest::newRow("version with letters")
            << manifestText("1", "0.0.15-beta", "1", kDigestHex) << "no dotted decimal version";
        QTest::newRow("empty version component")
            << manifestText("1", "0..15", "1", kDigestHex) << "no dotted decimal version";
        QTest::newRow("size zero") << manifestText("1", "0.0.15", "0", kDigestHex)
                                   << "no positive decimal size";
        QTest::newRow("negative size")
            << manifestText("1", "0.0.15", "-5", kDigestHex) << "no positive decimal size";
        QTest::newRow("size with sign")
            << manifestText("1", "0.0.15", "+5", kDigestHex) << "no positive decimal size";
        // Twenty nines exceed even an unsigned 64-bit integer, whose maximum is
        // 18446744073709551615; the size must be refused, not wrapped.
        QTest::newRow("size overflows")
            << manifestText("1", "0.0.15", "99999999999999999999", kDigestHex) << "no positive decimal size";
        // 126 digits still decode cleanly to 63 bytes, so only a check of the length can refuse
        // this row.
        QTest::newRow("short digest") << manifestText("1", "0.0.15", "1", kDigestHex.left(126))
                                      << "no SHA-512 digest of 128 hexadecimal digits";
        QTest::newRow("digest not hex") << manifestText("1", "0.0.15", "1", QByteArray(128, 'g'))
                                        << "no SHA-512 digest of 128 hexadecimal digits";
        // This text also has far more than 4 lines, so the expected reason fixes the order of
        // checks: total length comes before line count.
        QTest::newRow("too long") << good + QByteArray(1100, '\n') << "longer than 1024 bytes";
        QTest::newRow("empty") << QByteArray() << "the last line has no line feed";
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        UpdateManifest manifest;
        QString why;
        QCOMPARE(UpdateManifest::parse(text, manifest, &why), reason.isEmpty());
        QCOMPARE(why, reason);
        if (!reason.isEmpty())
            return;
        // Comparing decoded bytes lets the upper-case row share this expectation, since
        // hexadecimal case does not change them.
        QCOMPARE(manifest.sha512(), QByteArray::fromHex(kDigestHex));
        // The written form reads back as the same manifest.
        UpdateManifest again;
        QVERIFY(UpdateManifest::parse(manifest.toText(), again));
        QCOMPARE(again.version(), manifest.version());
        QCOMPARE(again.size(), manifest.size());
        QCOMPARE(again.sha512(), manifest.sha512());
    }

    void writtenForm()
    {
        UpdateManifest manifest;
        manifest.setVersion("0.0.15");
        manifest.setSize(48213504);
        manifest.setSha512(QByteArray::fromHex(kDigestHex));
        // The round trip in parse() compares fields only; this comparison fixes the exact bytes,
        // including line order, single spaces and the closing line feed.
        QCOMPARE(manifest.toText(), manifestText("1", "0.0.15", "48213504", kDigestHex));
    }

    void versionOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // of a against b; 2: a is not a version

        // As text, "9" sorts after "14"; as numbers, 9 is below 14, so a is older.
        QTest::newRow("numeric, not text") << "0.0.9"
                                           << "0.0.14" << -1;
        QTest::newRow("newer") << "0.0.15"
                               << "0.0.14" << 1;
        QTest::newRow("same") << "0.0.14"
                              << "0.0.14" << 0;
        QTest::newRow("missing component is 0") << "0.1"
                                                << "0.1.0" << 0;
        QTest::newRow("longer is newer") << "0.0.14.1"
                                         << "0.0.14" << 1;
        QTest::newRow("major wins") << "1.0.0"
                                    << "0.99.99" << 1;
        QTest::newRow("leading zeros") << "0.0.014"
                                       << "0.0.14" << 0;
        QTest::newRow("empty") << ""
                               << "0.0.14" << 2;
        QTest::newRow("letters") << "0.0.15a"
                                 << "0.0.14" << 2;
        QTest::newRow("trailing dot") << "0.0.15."
                                      << "0.0.14" << 2;
        // Ten digits are refused for their length: 1234567890 would still fit a signed 32-bit
        // integer.
        QTest::newRow("component too long") << "0.0.1234567890"
                                            << "0.0.14" << 2;
        QTest::newRow("non-ASCII digit") << QString::fromUtf8("0.0.\xd9\xa1\xd9\xa5") << "0.0.14" << 2;
    }

    void versionOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const ClientVersion va(a);
        const ClientVersion vb(b);
        QVERIFY(vb.isValid());
        // The value 2 can mark invalid input because compare() is expected to return exactly -1, 0
        // or 1. Such rows stop here, so no order is asked of an invalid version.
        QCOMPARE(va.isValid(), order != 2);
        if (order == 2)
            return;
        QCOMPARE(va.compare(vb), order);
        QCOMPARE(vb.compare(va), -order);
    }

    void runningVersion()
    {
        // This literal has to change together with the version the client reports.
        QCOMPARE(ClientVersion::runningText(), QStringLiteral("0.0.14"));
        QVERIFY(ClientVersion::running().isValid());
    }
};

QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "tst_updatemanifest.moc"
