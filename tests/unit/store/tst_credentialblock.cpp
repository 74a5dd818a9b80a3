/*
 * Checks the text form of credentials in a fixed area of CREDENTIAL_BLOCK_CHARS UTF-16 units:
 * entries of key, comma and value, separated by '#', with NUL after the text. Two writers are run
 * against one reader. buildCredentialBlock() percent-encodes the password,
 * buildStartupCredentialBlock() writes values as they are and refuses those that hold a separator,
 * and parseCredentialBlock() decodes nothing, so an encoded password comes back encoded. The last
 * cases cover KeyValueTextBuilder, which writes the same kind of entry with encoded values.
 */
#include "store/CredentialBlock.h"
#include "store/KeyValueTextBuilder.h"

#include <QtTest>

#include <array>

using Area = std::array<char16_t, CREDENTIAL_BLOCK_CHARS>;

class TestCredentialBlock : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        // The reader expects one comma per entry and stops at the first entry that breaks this;
        // what it read before stays. Several rows below differ just in where that entry lies.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("user");

        QTest::newRow("all three, closed by #") << "PASSWORD,cHc=#CLIENT,7#USER,3#"
                                                << "cHc="
                                                << "7"
                                                << "3";
        QTest::newRow("any order, no final #") << "USER,3#PASSWORD,cHc=#CLIENT,7"
                                               << "cHc="
                                               << "7"
                                               << "3";
        QTest::newRow("empty") << ""
                               << ""
                               << ""
                               << "";
        QTest::newRow("first entry without comma") << "junk#PASSWORD,p#CLIENT,1#USER,2"
                                                   << ""
                                                   << ""
                                                   << "";
        QTest::newRow("first entry with two commas") << "a,b,c#PASSWORD,p#CLIENT,1#USER,2"
                                                     << ""
                                                     << ""
                                                     << "";
        // "PASSWORD,a,b" has two commas: CLIENT was read before it and is kept, PASSWORD is not
        // taken even in part, and USER behind it is lost.
        QTest::newRow("comma in password ends reading") << "CLIENT,1#PASSWORD,a,b#USER,2"
                                                        << ""
                                                        << "1"
                                                        << "";
        QTest::newRow("key given twice") << "USER,1#CLIENT,5#USER,2#"
                                         << ""
                                         << "5"
                                         << "2";
        QTest::newRow("lower-case keys ignored") << "user,1#client,2#password,p#"
                                                 << ""
                                                 << ""
                                                 << "";
        QTest::newRow("unknown keys skipped") << "OTHER,x#USER,5#"
                                              << ""
                                              << ""
                                              << "5";
        // Nothing between two '#' counts as an entry without a comma, so USER is not reached.
        QTest::newRow("empty entry ends reading") << "CLIENT,1##USER,2"
                                                  << ""
                                                  << "1"
                                                  << "";
        // The reader neither decodes %2B nor trims spaces; a caller that needs the plain value
        // must do so itself.
        QTest::newRow("values as they stand") << "PASSWORD,a%2Bb%3D#USER, 5 #"
                                              << "a%2Bb%3D"
                                              << ""
                                              << " 5 ";
        QTest::newRow("empty value") << "USER,#CLIENT,4"
                                     << ""
                                     << "4"
                                     << "";
        // Ids pass through as text. The reader leaves it to its caller to find out whether they
        // are numbers.
        QTest::newRow("non-numeric user kept") << "USER,abc#"
                                               << ""
                                               << ""
                                               << "abc";
    }

    void parse()
    {
        QFETCH(QString, text);
        const Credentials credentials = parseCredentialBlock(text);
        QTEST(credentials.password, "password");
        QTEST(credentials.clientId, "client");
        QTEST(credentials.userId, "user");
    }

    void areaTextEndsAtFirstNulOrAfterAllUnits()
    {
        // The braces zero the area, so the 7 units of the text are followed by a NUL at index 7,
        // and the X at index 10 lies beyond it.
        Area area{};
        const QString text = QStringLiteral("USER,1#");
        for (int i = 0; i < text.size(); ++i)
            area[size_t(i)] = char16_t(text.at(i).unicode());
        area[10] = u'X'; // after the NUL: not part of the text
        QCOMPARE(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS), text);

        // No NUL at all: reading must stop at the given length instead of running past the array.
        area.fill(u'A');
        QCOMPARE(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS).size(), CREDENTIAL_BLOCK_CHARS);
    }

    void buildWritesPasswordClientUserThenNul()
    {
        Area area;
        // The old Z units show whether the writer clears the rest of the area; without that,
        // remains of a longer block could stay behind the text.
        area.fill(u'Z');
        QVERIFY(buildCredentialBlock(QStringLiteral("a+b/c="), QStringLiteral("7"), QStringLiteral("3"),
                                     area.data()));
        const QString expected = QStringLiteral("PASSWORD,a%2Bb%2Fc%3D#CLIENT,7#USER,3#");
        QCOMPARE(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS), expected);
        QVERIFY(std::all_of(area.begin() + expected.size(), area.end(), [](char16_t u) { return u == 0; }));

        // The reader takes the encoded text unchanged.
        const Credentials back = parseCredentialBlock(expected);
        QCOMPARE(back.password, QStringLiteral("a%2Bb%2Fc%3D"));
        QCOMPARE(back.clientId, QStringLiteral("7"));
        QCOMPARE(back.userId, QStringLiteral("3"));
    }

    void buildThatDoesNotFitLeavesAnEmptyBlock_data()
    {
        QTest::addColumn<int>("passwordLength");
        QTest::addColumn<bool>("fits");
        // "PASSWORD," + password + "#CLIENT,7#USER,3#" is 26 units besides the password.
        QTest::newRow("largest that fits with its NUL") << CREDENTIAL_BLOCK_CHARS - 27 << true;
        // "PASSWORD," is 9 units and "#CLIENT,7#USER,3#" is 17. With CREDENTIAL_BLOCK_CHARS - 26
        // units of password the text fills the area exactly, which leaves no unit for the NUL and
        // so counts as too long.
        QTest::newRow("no room for the NUL") << CREDENTIAL_BLOCK_CHARS - 26 << false;
        QTest::newRow("far too long") << 5000 << false;
    }

    void buildThatDoesNotFitLeavesAnEmptyBlock()
    {
        QFETCH(int, passwordLength);
        QFETCH(bool, fits);
        Area area;
        area.fill(u'Z');
        // The letter p is not changed by percent-encoding, so the length given here is also the
        // length written.
        const QString password(passwordLength, QLatin1Char('p'));
        QCOMPARE(buildCredentialBlock(password, QStringLiteral("7"), QStringLiteral("3"), area.data()), fits);
        const Credentials back =
            parseCredentialBlock(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS));
        // A refused block must parse as empty, so that a cut-off password can't be taken for a
        // whole one.
        QCOMPARE(back.password, fits ? password : QString());
        QCOMPARE(back.userId, fits ? QStringLiteral("3") : QString());
    }

    // The block that the service reads when it starts carries the values as they stand, the way
    // the reader takes them: a Base64 password with "+", "/" and "=" comes back unchanged.
    void startupBlock_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("error"); // empty: written

        // Encoded, these signs would reach the reader as %2F, %2B and %3D, and it would hand them
        // on that way.
        QTest::newRow("base64 signs as they stand") << "cD8/Pj5+dw=="
                                                    << "7"
                                                    << "3"
                                                    << "";
        QTest::newRow("largest that fits with its NUL") << QString(CREDENTIAL_BLOCK_CHARS - 27, 'p') << "7"
                                                        << "3"
                                                        << "";
        QTest::newRow("no room for the NUL") << QString(CREDENTIAL_BLOCK_CHARS - 26, 'p') << "7"
                                             << "3"
                                             << "the credentials do not fit into the credential block";
        // Written as it stands, this value would read back as client 7 and an extra USER entry of
        // 9, so the writer must refuse it.
        QTest::newRow("separator in a value") << "cHc="
                                              << "7#USER,9"
                                              << "3"
                                              << "the value of CLIENT holds '#' or ','";
        // The reader would stop at this entry, and the entries for client and user after it would
        // be lost.
        QTest::newRow("comma in the password") << "a,b"
                                               << "7"
                                               << "3"
                                               << "the value of PASSWORD holds '#' or ','";
    }

    void startupBlock()
    {
        QFETCH(QString, password);
        QFETCH(QString, client);
        QFETCH(QString, user);
        QFETCH(QString, error);
        Area area;
        area.fill(u'Z');
        QString message;
        QCOMPARE(buildStartupCredentialBlock({password, client, user}, area.data(), message),
                 error.isEmpty());
        QCOMPARE(message, error);
        const QString text = credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS);
        if (!error.isEmpty()) {
            // After a refusal the whole area is zero, so neither the old Z units nor a
            // half-written block can be read.
            QVERIFY(std::all_of(area.begin(), area.end(), [](char16_t u) { return u == 0; }));
            return;
        }
        QCOMPARE(text, "PASSWORD," + password + "#CLIENT," + client + "#USER," + user + "#");
        QVERIFY(std::all_of(area.begin() + text.size(), area.end(), [](char16_t u) { return u == 0; }));
        const Credentials back = parseCredentialBlock(text);
        QCOMPARE(back.password, password);
        QCOMPARE(back.clientId, client);
        QCOMPARE(back.userId, user);
    }

    void builderEncodesValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("unreserved kept") << "Az09-._~"
                                         << "Az09-._~";
        QTest::newRow("base64 signs") << "+/="
                                      << "%2B%2F%3D";
        QTest::newRow("separators") << "a,b#c"
                                    << "a%2Cb%23c";
        // Encoding works on UTF-8 bytes: ä is C3 A4, the space 20, é C3 A9.
        QTest::newRow("utf-8 upper-case hex") << QString::fromUtf8("ä é") << "%C3%A4%20%C3%A9";
        QTest::newRow("empty") << ""
                               << "";
    }

    void builderEncodesValues()
    {
        QFETCH(QString, value);
        QFETCH(QString, encoded);
        KeyValueTextBuilder builder;
        builder.add(QStringLiteral("K"), value);
        QCOMPARE(builder.text(), QStringLiteral("K,") + encoded + QStringLiteral("#"));
    }

    void numberedKeysCountOnlyNumberedEntries()
    {
        KeyValueTextBuilder builder;
        builder.add(QStringLiteral("NAME"), QStringLiteral("x"));
        // A string literal converts to bool more readily than to QString in overload resolution,
        // so KEY0,text also shows that the literal is not written as 1.
        builder.addNumbered("text");
        builder.addNumbered(true);
        builder.addNumbered(false);
        builder.add(QStringLiteral("OTHER"), QStringLiteral("y"));
        // An invalid time gives an empty value but still uses up a number. NAME and OTHER use
        // none, so this is KEY3.
        builder.addNumbered(QDateTime());
        QCOMPARE(builder.text(), QStringLiteral("NAME,x#KEY0,text#KEY1,1#KEY2,0#OTHER,y#KEY3,#"));
    }

    void numberedDateTimeUsesLongLocaleFormat()
    {
        const QDateTime when(QDate(2016, 5, 14), QTime(9, 3, 27), Qt::UTC);
        KeyValueTextBuilder builder;
        builder.addNumbered(when);
        const QString value = builder.text().mid(5).chopped(1); // between "KEY0," and "#"
        // The value is decoded to bytes first and then read as UTF-8, since one character can span
        // several percent codes. The expected text follows the default locale, so it is computed
        // rather than spelled out.
        QCOMPARE(QString::fromUtf8(QByteArray::fromPercentEncoding(value.toLatin1())),
                 QLocale().toString(when, QLocale::LongFormat));
        QVERIFY(value.contains(QStringLiteral("2016")));
    }
};

QTEST_GUILESS_MAIN(TestCredentialBlock)
#include "tst_credentialblock.moc"
