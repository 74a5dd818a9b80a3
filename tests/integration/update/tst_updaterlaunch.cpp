/*
 * Tests how the service finds the updater, starts it and passes it the credentials and the
 * installer, from single calls up to a forced update over HTTPS. A shell script in the updater's
 * place records what it received in seen.txt beside itself, and the tests wait for that file,
 * since the updater is a separate process. The settings file chooses the updater's folder,
 * LocalStateHolder supplies the session and LogCapture collects the messages. Session and settings
 * outlive a single test, so cleanup() resets both after each one.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "TestHttpsServer.h"
#include "UpdateSigningKey.h"
#include "backend/Update.h"
#include "net/BackendConfig.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"
#include "store/TextFiles.h"
#include "update/SilentUpdater.h"
#include "update/UpdaterLaunch.h"

#include <QtTest>

#include <httplib.h>

#include <memory>
#include <unistd.h>

namespace {
// Writes what it was handed next to itself: the two variables, its session, and the inherited
// credential mapping (size and first 4096 bytes in hex).
const char* const kUpdaterScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
{
  echo "ARGS=$#"
  echo "DH=$DRAVIKDH"
  echo "IST=$DRAVIKIST"
  echo "SID=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "SIZE=$(stat -L -c %s /proc/$$/fd/$DRAVIKDH)"
  echo "BLOCK=$(head -c 4096 /proc/$$/fd/$DRAVIKDH | od -An -tx1 -v | tr -d ' \n')"
} > "$dir/seen.tmp"
mv "$dir/seen.tmp" "$dir/seen.txt"
)SH";

// QVERIFY returns only from this helper when it fails: the test is marked as failed, but its
// calling function goes on.
void writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    QVERIFY(f.setPermissions(permissions));
}

const QFileDevice::Permissions kExecutable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
const QFileDevice::Permissions kPlain = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Splits at the first equals sign, so a value may hold more of them. Lines without a name are
// skipped, and a file that can't be read gives an empty map, whose values then read as empty
// strings.
QMap<QString, QString> readSeen(const QString& path)
{
    QMap<QString, QString> seen;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                seen.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
    }
    return seen;
}
} // namespace

class TestUpdaterLaunch : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    QTemporaryDir m_work;

    QString settingsFile() const { return QDir(m_folders.configRoot()).filePath("Dravik.conf"); }

    // Makes the given folder the one where the updater is looked for. The last check proves that
    // QSettings wrote to the test's own file and not to the settings of the user who runs the
    // tests.
    void pointSettingsAt(const QString& folder)
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Dravik");
        // A key without a group lands in [General], the form that updaterPath_data() writes by
        // hand.
        settings.setValue("Default", folder);
        // Writes the value to disk now, so that code reading the file through another object finds
        // it.
        settings.sync();
        QCOMPARE(settings.fileName(), settingsFile());
    }

    // Each caller passes a folder name of its own, so a seen.txt left by one test can't satisfy
    // the wait of another.
    QString installUpdater(const QString& folderName, QFileDevice::Permissions permissions = kExecutable)
    {
        const QString folder = m_work.filePath(folderName);
        QDir().mkpath(folder);
        writeFile(QDir(folder).filePath("dravik_updater"), kUpdaterScript, permissions);
        return folder;
    }

private slots:
    void initTestCase()
    {
        // The updaters here live in a temporary folder: the checks of the updater's place stop there.
        platform::TrustedPathRules rules;
        // The scripts are created by the user who runs the tests, so that user is the owner to
        // expect.
        rules.owner = ::geteuid();
        rules.trustedAncestor = m_work.path();
        rules.forbiddenFolders.clear();
        UpdaterLaunch::setUpdaterRules(rules);
    }

    // Runs after each data row too: "no session" depends on a destroyed holder and "no settings"
    // on a removed file. The environment variables that launch() sets stay behind.
    void cleanup()
    {
        LocalStateHolder::destroy();
        QFile::remove(settingsFile());
    }

    void handsOffToUpdater()
    {
        const QString password = QStringLiteral("p?\?>>~w"); // Base64 with "+", "/" and "="
        const QByteArray base64 = password.toUtf8().toBase64();
        QVERIFY(base64.contains('+') && base64.contains('/') && base64.endsWith('='));
        LocalStateHolder::create(7, 42, password);

        const QString folder = installUpdater("updater");
        pointSettingsAt(folder);
        const QString installer = m_work.filePath("installer");
        writeFile(installer, "payload", kExecutable);

        LogCapture log;
        QVERIFY(UpdaterLaunch::launch(installer));
        const QString seenFile = QDir(folder).filePath("seen.txt");
        // The script writes seen.tmp and renames it when done, so once seen.txt exists it is
        // complete.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(seenFile), 10000);
        const QMap<QString, QString> seen = readSeen(seenFile);
        QCOMPARE(log.entries(),
                 QStringList{"INFO: SilentUpdater::on_installerAvailable - started the updater " + folder +
                             "/dravik_updater"});

        QCOMPARE(seen.value("ARGS"), QStringLiteral("0"));
        QCOMPARE(seen.value("IST"), installer);
        QCOMPARE(qgetenv("DRAVIKIST"), QFile::encodeName(installer));
        // The number the updater got is the one announced; the service's own copy is closed once
        // the updater runs, so no later child inherits the credentials.
        const QString handle = seen.value("DH");
        QVERIFY(!handle.isEmpty());
        QCOMPARE(qgetenv("DRAVIKDH"), handle.toLatin1());
        // The check asks for "no memfd" and not for "no such descriptor", because the number may
        // have been given to another file since. A closed number has no link target and passes as
        // well.
        QVERIFY(!QFile::symLinkTarget("/proc/self/fd/" + handle).contains("memfd:"));
        // Its own session, not ours.
        QVERIFY(!seen.value("SID").isEmpty());
        QVERIFY(seen.value("SID").toLongLong() != qint64(::getsid(0)));

        QCOMPARE(seen.value("SIZE"), QStringLiteral("8058"));
        const QByteArray block = QByteArray::fromHex(seen.value("BLOCK").toLatin1());
        QCOMPARE(block.size(), 4096);
        // Without a length fromUtf16() stops at the first zero character, so text holds only what
        // comes before the padding.
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(block.constData()));
        QCOMPARE(text,
                 "PASSWORD," + QUrl::toPercentEncoding(QString::fromLatin1(base64)) + "#CLIENT,42#USER,7#");
        // Two bytes for each character: the text here has 47 characters and takes 94 bytes, and
        // the other 4002 must be zero so that nothing else travels along.
        QCOMPARE(block.mid(text.size() * 2), QByteArray(4096 - text.size() * 2, '\0'));
    }

    void updaterPath_data()
    {
        QTest::addColumn<QByteArray>("settings"); // null: no settings file
        QTest::addColumn<QString>("folder");      // empty: the folder of the running executable
        QTest::addColumn<QStringList>("lines");

        const QString open = "ERROR: SilentUpdater::updaterPath: Failed to open the DV registry key: ";
        const QString read = "ERROR: SilentUpdater::updaterPath: Failed to read the DV registry key: ";
        // A product without a settings file looks beside the service: no error.
        QTest::newRow("no settings")
            << QByteArray() << ""
            << QStringList{
                   "DEBUG: SilentUpdater::updaterPath: no product settings; the updater is looked for "
                   "beside the service"};
        // A settings file without the Default key is an error, unlike a missing file, yet both
        // fall back to the folder of the executable.
        QTest::newRow("no value") << QByteArray("[General]\nOther=/opt\n") << "" << QStringList{read + "2"};
        QTest::newRow("value") << QByteArray("[General]\nDefault=/opt/dravik\n") << "/opt/dravik"
                               << QStringList();
        // With its leading slash this path has 4095 characters and is still accepted. The next row
        // has one more, 4096, and is turned down with Linux error 36, ENAMETOOLONG.
        QTest::newRow("longest path") << "[General]\nDefault=/" + QByteArray(4094, 'a') + "\n"
                                      << "/" + QString(4094, 'a') << QStringList();
        QTest::newRow("too long") << "[General]\nDefault=/" + QByteArray(4095, 'a') + "\n"
                                  << "" << QStringList{read + "36"};
    }

    void updaterPath()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, folder);
        QFETCH(QStringList, lines);
        // Only a null array means no file; an empty one that is not null would write an empty
        // file.
        if (!settings.isNull())
            writeFile(settingsFile(), settings, kPlain);
        LogCapture log;
        // Never the working directory: a service's is whatever its manager chose.
        const QString previous = QDir::currentPath();
        // A shared_ptr runs its deleter even for a null pointer, so the old working directory
        // comes back on every way out, including the early return of a failed check.
        const std::shared_ptr<void> restore(nullptr, [previous](void*) { QDir::setCurrent(previous); });
        QVERIFY(QDir::setCurrent(m_work.path()));
        const QString expected =
            (folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder) + "/dravik_updater";
        QCOMPARE(UpdaterLaunch::updaterPath(), expected);
        QCOMPARE(log.entries(), lines);
    }

    void launchFailures_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<QString>("updater"); // "missing", "plain", "open" or "none"
        QTest::addColumn<QString>("line");    // %1: the test's folder

        QTest::newRow("no session")
            << false << "none"
            << "ERROR: SilentUpdater::on_installerAvailable, no local state holder instance.";
        // The codes are Linux errno values: 2 is ENOENT for a file that doesn't exist, 13 is
        // EACCES for one without the execute bit.
        QTest::newRow("no updater") << true << "missing"
                                    << "ERROR: Could not create process. ERROR CODE: 2";
        QTest::newRow("not executable") << true << "plain"
                                        << "ERROR: Could not create process. ERROR CODE: 13";
        // Nothing is prepared for an updater that another user could have replaced.
        QTest::newRow("open folder") << true << "open"
                                     << "ERROR: SilentUpdater::on_installerAvailable - refused to start the "
                                        "updater: %1/open is writable by others than its owner (mode 0777)";
    }

    void launchFailures()
    {
        QFETCH(bool, session);
        QFETCH(QString, updater);
        QFETCH(QString, line);
        if (session)
            LocalStateHolder::create(1, 2, "pw");
        // This folder is never created. It serves "missing" as well as "none", where the absent
        // session must be reported before the updater is looked at.
        QString folder = m_work.filePath("empty");
        if (updater == "plain")
            folder = installUpdater("plain", kPlain);
        if (updater == "open") {
            folder = installUpdater("open");
            // One hex digit each for owner, user, group and others, which gives the mode 0777
            // named in the expected message. It is set after the script is in place, so only the
            // folder is at fault.
            QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
        }
        pointSettingsAt(folder);
        // An earlier launch may have left the variable set, which would spoil the check of it
        // below.
        qunsetenv("DRAVIKDH");

        LogCapture log;
        QVERIFY(!UpdaterLaunch::launch(m_work.filePath("installer")));
        QCOMPARE(log.entries(), QStringList{QString(line).replace("%1", m_work.path())});
        // Without a session, or for a refused updater, nothing is prepared for the updater.
        QCOMPARE(qEnvironmentVariableIsSet("DRAVIKDH"), session && updater != "open");
        QVERIFY(!QFile::exists(QDir(folder).filePath("seen.txt")));
    }

    // The whole road: a forced update downloads the stored update's installer over HTTPS, checks its
    // signature and hands it to the updater.
    void forcedUpdateReachesUpdater()
    {
        UpdateSigningKey key;
        QVERIFY(key.isValid());
        const QByteArray installer = "#!/bin/sh\necho installing\n";
        TestHttpsServer server;
        QVERIFY(key.serve(server.server(), "/dl/installer", installer, "0.0.15"));
        QVERIFY(server.start());
        qputenv("DRAVIK_BACKEND_CA", server.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        QVERIFY(QDir(m_work.path()).mkpath("tmp"));
        // Qt takes its temporary folder from TMPDIR, so the download ends up below the test's
        // folder, where its path can be checked and where it is removed with the rest.
        qputenv("TMPDIR", m_work.filePath("tmp").toLocal8Bit());

        LocalStateHolder::create(5, 6, "pw");
        Update update;
        update.setLatestClientVersion("0.0.15");
        update.setDownloadUrl(server.baseUrl() + "/dl/installer");
        // forceUpdateNow() gets no arguments: version and address reach it through this stored
        // file, which therefore has to be written first.
        writeTextFile(DataStore::instance()->scheduledUpdatePath(), update.toText());
        const QString folder = installUpdater("e2e");
        pointSettingsAt(folder);

        SilentUpdater updater;
        // The installer is signed with a key made for this test, so the updater must be given the
        // matching public key before the update is forced.
        updater.setUpdatePublicKey(key.publicKeyHex());
        updater.forceUpdateNow();
        const QString seenFile = QDir(folder).filePath("seen.txt");
        // The waiting macro keeps the event loop running, which lets the download go on. The
        // updater object has to stay alive until then.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(seenFile), 20000);
        const QMap<QString, QString> seen = readSeen(seenFile);
        const QString path = seen.value("IST");
        QVERIFY(path.startsWith(m_work.filePath("tmp") + "/"));
        QVERIFY(path.endsWith("/installer"));
        QFile downloaded(path);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), installer);
        const QByteArray block = QByteArray::fromHex(seen.value("BLOCK").toLatin1());
        // The password "pw" is "cHc=" in Base64 and "cHc%3D" when percent-encoded. The session was
        // created with 5 and 6, and the block names them the other way round, CLIENT first.
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t*>(block.constData())),
                 QStringLiteral("PASSWORD,cHc%3D#CLIENT,6#USER,5#"));
        QFile::remove(DataStore::instance()->scheduledUpdatePath());
        DataStore::instance()->resetUserFolder();
    }
};

QTEST_GUILESS_MAIN(TestUpdaterLaunch)
#include "tst_updaterlaunch.moc"
