#include "HandOff.h"

#include "platform/SharedMapping.h"
#include "store/CredentialBlock.h"

#include <QtTest>

#include <array>

// The updater's side of the hand-off: it reads the session from the block that the service handed
// it (values percent-encoded, as the service writes them) and leaves it in the named block that the
// restarted service reads at start, where values stand as they are.
class TestHandOff : public QObject
{
    Q_OBJECT
    QString m_mappingName = QStringLiteral("DravikTestHandOff-%1").arg(QCoreApplication::applicationPid());

private slots:
    void cleanup()
    {
        platform::removeNamedMapping(m_mappingName);
        qunsetenv("DRAVIKDH");
        qunsetenv("DRAVIKIST");
    }

    void sessionReachesTheServiceBlock_data()
    {
        QTest::addColumn<QString>("password"); // Base64, as the service holds it
        QTest::newRow("plain") << "ZGV2LXBhc3N3b3Jk";
        QTest::newRow("+, / and =") << "cD8/Pj5+dw==";
    }

    void sessionReachesTheServiceBlock()
    {
        QFETCH(QString, password);
        std::array<char16_t, CREDENTIAL_BLOCK_CHARS> block{};
        QVERIFY(buildCredentialBlock(password, QStringLiteral("42"), QStringLiteral("7"), block.data()));
        platform::MappingHandle handed;
        platform::Error error;
        QVERIFY(platform::createUnnamedMapping(CREDENTIAL_MAPPING_CHARS, handed, error));
        QVERIFY(platform::writeToMapping(handed, block.data(), CREDENTIAL_BLOCK_CHARS, error));
        // HandOff::take owns the descriptor it is told about and closes it.
        qputenv("DRAVIKDH", QByteArray::number(qint64(handed.release())));
        qputenv("DRAVIKIST", "/var/cache/Dravik/packages/dravik-daemon.deb");

        HandOff handOff;
        QString message;
        QVERIFY2(HandOff::take(handOff, message), qPrintable(message));
        QCOMPARE(handOff.installerPath, QStringLiteral("/var/cache/Dravik/packages/dravik-daemon.deb"));
        QCOMPARE(handOff.password, password);
        QVERIFY(handOff.hasSession());
        QVERIFY2(handOff.writeServiceBlock(m_mappingName, message), qPrintable(message));

        // What the service reads at its next start.
        platform::MappingHandle named;
        QVERIFY(platform::openNamedMapping(m_mappingName, CREDENTIAL_MAPPING_CHARS, named, error));
        const Credentials credentials = takeCredentials(named);
        QCOMPARE(credentials.password, password);
        QCOMPARE(credentials.clientId, QStringLiteral("42"));
        QCOMPARE(credentials.userId, QStringLiteral("7"));
    }
};

QTEST_GUILESS_MAIN(TestHandOff)
#include "tst_handoff.moc"
