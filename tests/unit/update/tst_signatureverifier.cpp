#include "UpdateSigningKey.h"
#include "update/SignatureVerifier.h"

#include <QtTest>

class TestSignatureVerifier : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    UpdateSigningKey m_key;
    UpdateSigningKey m_otherKey;
    QString m_file;
    QByteArray m_signature;

    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QVERIFY(m_otherKey.isValid());
        // Several read chunks and a partial last one.
        m_file = writeFile("installer", QByteArray(300 * 1024 + 17, 'x'));
        m_signature = m_key.sign(m_file);
        QCOMPARE(m_signature.size(), SignatureVerifier::kSignatureSize);
    }

    void verify_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("reason"); // empty: verifies

        QByteArray flipped = m_signature;
        flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
        const QString changed = writeFile("changed", QByteArray(300 * 1024 + 17, 'x') + "!");

        QTest::newRow("valid") << m_key.publicKeyHex() << m_file << m_signature << "";
        QTest::newRow("valid, upper-case key")
            << m_key.publicKeyHex().toUpper() << m_file << m_signature << "";
        QTest::newRow("other content")
            << m_key.publicKeyHex() << changed << m_signature << "the signature does not match";
        QTest::newRow("flipped bit") << m_key.publicKeyHex() << m_file << flipped
                                     << "the signature does not match";
        QTest::newRow("other key") << m_otherKey.publicKeyHex() << m_file << m_signature
                                   << "the signature does not match";
        QTest::newRow("short signature")
            << m_key.publicKeyHex() << m_file << m_signature.left(63) << "the signature is not 64 bytes long";
        QTest::newRow("no signature")
            << m_key.publicKeyHex() << m_file << QByteArray() << "the signature is not 64 bytes long";
        QTest::newRow("missing file")
            << m_key.publicKeyHex() << m_dir.filePath("absent") << m_signature << "cannot read the file";
        QTest::newRow("empty key") << QByteArray() << m_file << m_signature
                                   << "no valid update public key is configured";
        QTest::newRow("key not hex") << QByteArray(64, 'z') << m_file << m_signature
                                     << "no valid update public key is configured";
        QTest::newRow("key too short") << m_key.publicKeyHex().left(62) << m_file << m_signature
                                       << "no valid update public key is configured";
    }

    void verify()
    {
        QFETCH(QByteArray, key);
        QFETCH(QString, file);
        QFETCH(QByteArray, signature);
        QFETCH(QString, reason);
        QString why;
        QCOMPARE(SignatureVerifier(key).verifyFile(file, signature, &why), reason.isEmpty());
        QCOMPARE(why, reason);
    }
};

QTEST_GUILESS_MAIN(TestSignatureVerifier)
#include "tst_signatureverifier.moc"
