/*
 * Exercises the DataStore singleton on real files below the roots that m_folders names: its
 * folders, the certificate files, the scheduled-update file and the log location. Per-user paths
 * depend on LocalStateHolder: the second argument of create() names the folder, which the store
 * keeps until resetUserFolder(). Cases that need such a path therefore create a holder first, and
 * cleanup() destroys it and resets the folder, so that the next case gets its own id.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "log/Logger.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

#include <QtTest>

namespace {
// A missing or unreadable file gives a marker text, so that it can't pass for an empty one in a
// comparison.
QByteArray bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
} // namespace

class TestDataStore : public QObject
{
    Q_OBJECT
    TestFolders m_folders;

private slots:
    void cleanup()
    {
        LocalStateHolder::destroy();
        DataStore::instance()->resetUserFolder();
    }

    void foldersComeFromTheEnvironment()
    {
        DataStore* store = DataStore::instance();
        QCOMPARE(store->commonFolder().path(), m_folders.commonRoot() + "/Dravik");
        QCOMPARE(store->applicationDataFolder().path(), m_folders.appDataRoot() + "/Dravik");
        QVERIFY(store->commonFolder().exists());
        QVERIFY(store->applicationDataFolder().exists());
    }

    void userFolderFollowsHolderUntilReset()
    {
        DataStore* store = DataStore::instance();
        LocalStateHolder::create(1, 42, "pw");
        const QString folder42 = m_folders.appDataRoot() + "/Dravik/42";
        // Creating the holder makes no folder; the first request for a path in it does.
        QVERIFY(!QFileInfo::exists(folder42));
        QCOMPARE(store->caCertificatePath(), folder42 + "/ca.crt");
        QVERIFY(QFileInfo(folder42).isDir());
        // Mask 0x0077 covers the group and others bits of QFileDevice's permissions, so nobody but
        // the owner may have access.
        QCOMPARE(QFileInfo(folder42).permissions() & 0x0077, QFileDevice::Permissions());

        LocalStateHolder::destroy();
        LocalStateHolder::create(1, 43, "pw");
        QCOMPARE(store->clientKeyPath(), folder42 + "/client.key"); // kept without a reset
        store->resetUserFolder();
        QCOMPARE(store->clientKeyPath(), m_folders.appDataRoot() + "/Dravik/43/client.key");
    }

    void certificatesReplacedWholeAndKeyPrivate()
    {
        DataStore* store = DataStore::instance();
        LocalStateHolder::create(1, 50, "pw");
        store->saveCertificates({"CA\nline", "CERT", "KEY"});
        // The second set is shorter in places: "CA\nline" becomes "CA2". Left-over bytes would
        // show if the file were overwritten without being cut.
        store->saveCertificates({"CA2", "CERT2\n", "KEY2"});
        QCOMPARE(bytes(store->caCertificatePath()), QByteArray("CA2"));
        QCOMPARE(bytes(store->clientCertificatePath()), QByteArray("CERT2\n"));
        QCOMPARE(bytes(store->clientKeyPath()), QByteArray("KEY2"));
        QCOMPARE(QFileInfo(store->clientKeyPath()).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // A file that holds the certificate already is not rewritten, however often it arrives; one that
    // changed behind the store's back after it was last found right is written again.
    void certificateFileRestoredAfterOutsideChange_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("removed") << "remove";
        QTest::newRow("other text") << "text";
        QTest::newRow("same length, older time") << "time";
    }

    void certificateFileRestoredAfterOutsideChange()
    {
        QFETCH(QString, change);
        DataStore* store = DataStore::instance();
        LocalStateHolder::create(1, 51, "pw");
        const CertificateSet set{"CA", "CERT", "KEY"};
        store->saveCertificates(set);
        store->saveCertificates(set); // read back and found right
        const QString path = store->clientCertificatePath();
        const QDateTime written = QFileInfo(path).lastModified();
        store->saveCertificates(set); // taken as known

        QFile file(path);
        if (change == "remove") {
            QVERIFY(file.remove());
        } else {
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // CERX is as long as CERT, so the size can't give the change away; the modification
            // time set below has to.
            file.write(change == "text" ? "OTHER CERT" : "CERX");
            file.close();
            if (change == "time") {
                // The file is opened again because setting the time needs an open file, and doing
                // it after the write was closed keeps that write from changing the time again.
                // ReadWrite does not truncate.
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.setFileTime(written.addSecs(-3600), QFileDevice::FileModificationTime));
                file.close();
            }
        }
        store->saveCertificates(set);
        QCOMPARE(bytes(path), QByteArray("CERT"));
        QCOMPARE(bytes(store->caCertificatePath()), QByteArray("CA"));
        QCOMPARE(bytes(store->clientKeyPath()), QByteArray("KEY"));
    }

    void deleteScheduledUpdate()
    {
        DataStore* store = DataStore::instance();
        LocalStateHolder::create(1, 60, "pw");
        LogCapture log;
        store->deleteScheduledUpdate();
        QCOMPARE(
            log.entries(),
            QStringList{
                "DEBUG: DataStore::deleteScheduledUpdate: no schedule update found. Can't delete update."});
        // With nothing stored, the call must not create the file either.
        QVERIFY(!QFileInfo::exists(store->scheduledUpdatePath()));

        QFile f(store->scheduledUpdatePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("KEY0,a#KEY1,b#KEY2,c#KEY3,d#KEY4,e#KEY5,f#");
        f.close();
        store->deleteScheduledUpdate();
        // The file is kept, and a marker text takes the place of its entries.
        QCOMPARE(bytes(store->scheduledUpdatePath()), QByteArray("NO UPDATE"));
    }

    void logsMoveBetweenFolders()
    {
        DataStore* store = DataStore::instance();
        LocalStateHolder::create(1, 70, "pw");
        // The user's log folder is named after the holder's id, 70, so the session must exist
        // before the log moves there.
        store->logToUserFolder("daemon");
        QVERIFY(
            Logger::instance()->currentFilePath().startsWith(m_folders.appDataRoot() + "/Dravik/70/log/"));
        store->logToCommonFolder("daemon");
        QVERIFY(Logger::instance()->currentFilePath().startsWith(m_folders.commonRoot() + "/Dravik/log/"));
    }
};

QTEST_GUILESS_MAIN(TestDataStore)
#include "tst_datastore.moc"
