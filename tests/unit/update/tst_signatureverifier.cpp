/*
 * Runs SignatureVerifier on a message signed by the test's own key, with rows that change the key,
 * the message or the signature. A row's reason text is also its expected result: an empty one
 * means that verify() must return true and leave the text empty. initTestCase() signs first, since
 * the rows are built from that signature.
 */
#include "UpdateSigningKey.h"
#include "update/SignatureVerifier.h"

#include <QtTest>

class TestSignatureVerifier : public QObject
{
    Q_OBJECT
    UpdateSigningKey m_key;
    // A second valid key, so that the refusal comes from the mismatch and not from a malformed
    // key.
    UpdateSigningKey m_otherKey;
    const QByteArray m_message = "format 1\nversion 0.0.15\nsize 3\nsha512 " + QByteArray(128, 'a') + "\n";
    QByteArray m_signature;

private slots:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QVERIFY(m_otherKey.isValid());
        m_signature = m_key.sign(m_message);
        QCOMPARE(m_signature.size(), SignatureVerifier::kSignatureSize);
    }

    void verify_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("reason"); // empty: verifies

        QByteArray flipped = m_signature;
        // One bit in one byte is enough to break the match, while the length stays right.
        flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
        QByteArray changed = m_message;
        changed.replace("0.0.15", "0.0.16");

        QTest::newRow("valid") << m_key.publicKeyHex() << m_message << m_signature << "";
        QTest::newRow("valid, upper-case key")
            << m_key.publicKeyHex().toUpper() << m_message << m_signature << "";
        QTest::newRow("other content")
            << m_key.publicKeyHex() << changed << m_signature << "the signature does not match";
        QTest::newRow("flipped bit") << m_key.publicKeyHex() << m_message << flipped
                                     << "the signature does not match";
        QTest::newRow("other key") << m_otherKey.publicKeyHex() << m_message << m_signature
                                   << "the signature does not match";
        QTest::newRow("short signature") << m_key.publicKeyHex() << m_message << m_signature.left(63)
                                         << "the signature is not 64 bytes long";
        QTest::newRow("no signature")
            << m_key.publicKeyHex() << m_message << QByteArray() << "the signature is not 64 bytes long";
        QTest::newRow("empty key") << QByteArray() << m_message << m_signature
                                   << "no valid update public key is configured";
        // 64 characters is the length of a key in hex, so it is the characters that are refused.
        QTest::newRow("key not hex") << QByteArray(64, 'z') << m_message << m_signature
                                     << "no valid update public key is configured";
        // 62 hex digits are 31 bytes, one short of the 32 that a key has.
        QTest::newRow("key too short") << m_key.publicKeyHex().left(62) << m_message << m_signature
                                       << "no valid update public key is configured";
    }

    void verify()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        QFETCH(QString, reason);
        QString why;
        // The key goes to the constructor, which returns no result; a bad one shows up here, in
        // the reason that verify() gives.
        QCOMPARE(SignatureVerifier(key).verify(message, signature, &why), reason.isEmpty());
        QCOMPARE(why, reason);
    }
};

QTEST_GUILESS_MAIN(TestSignatureVerifier)
#include "tst_signatureverifier.moc"
