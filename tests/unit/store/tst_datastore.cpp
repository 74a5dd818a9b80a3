#include "LogCapture.h"
#include "TestFolders.h"
#include "diagnostics/Logger.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

#include <QtTest>

namespace {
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
        QVERIFY(!QFileInfo::exists(folder42));
        QCOMPARE(store->caCertificatePath(), folder42 + "/ca.crt");
        QVERIFY(QFileInfo(folder42).isDir());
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
        store->saveCertificates({"CA2", "CERT2\n", "KEY2"});
        QCOMPARE(bytes(store->caCertificatePath()), QByteArray("CA2"));
        QCOMPARE(bytes(store->clientCertificatePath()), QByteArray("CERT2\n"));
        QCOMPARE(bytes(store->clientKeyPath()), QByteArray("KEY2"));
        QCOMPARE(QFileInfo(store->clientKeyPath()).permissions() & 0x0077, QFileDevice::Permissions());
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
                "INFO: DataStore::deleteScheduledUpdate: no schedule update found. Can't delete update."});
        QVERIFY(!QFileInfo::exists(store->scheduledUpdatePath()));

        QFile f(store->scheduledUpdatePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("KEY0,a#KEY1,b#KEY2,c#KEY3,d#KEY4,e#KEY5,f#");
        f.close();
        store->deleteScheduledUpdate();
        QCOMPARE(bytes(store->scheduledUpdatePath()), QByteArray("NO UPDATE"));
    }

    void logsMoveBetweenFolders()
    {
        DataStore* store = DataStore::instance();
        LocalStateHolder::create(1, 70, "pw");
        store->logToUserFolder("daemon");
        QVERIFY(
            Logger::instance()->currentFilePath().startsWith(m_folders.appDataRoot() + "/Dravik/70/log/"));
        store->logToCommonFolder("daemon");
        QVERIFY(Logger::instance()->currentFilePath().startsWith(m_folders.commonRoot() + "/Dravik/log/"));
    }
};

QTEST_GUILESS_MAIN(TestDataStore)
#include "tst_datastore.moc"
