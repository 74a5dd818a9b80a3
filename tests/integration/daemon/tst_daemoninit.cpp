/*
 * Runs the daemon's start-up against shared-memory objects prepared in different ways and checks
 * what it leaves behind: whether LocalStateHolder exists, the exact log lines and, in some tests,
 * the object itself. A test prepares the object under m_name, starts a LogCapture and only then
 * calls init() on a temporary InitOnlyDaemon, because lines logged before the capture exists would
 * be missed. Fixture init() picks a fresh name and cleanup() removes the object and the holder, so
 * one case cannot influence the next.
 */
#include "LogCapture.h"
#include "daemon/DvDaemon.h"
#include "platform/SharedMapping.h"
#include "platform/posix/SystemdServiceManager.h"
#include "state/LocalStateHolder.h"
#include "store/CredentialBlock.h"

#include <QDBusConnection>
#include <QtTest>

#include <array>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Start-up's reading of the credential block from a real shared-memory object. Each test uses a
// mapping name of its own, so nothing here touches the service's "DravikSharedMemory".
namespace {
using Area = std::array<char16_t, CREDENTIAL_BLOCK_CHARS>;

// Makes DvDaemon::init callable from the tests through the using-declaration. The tests use it as
// a temporary, so the daemon is already destroyed when their checks run.
class InitOnlyDaemon : public DvDaemon
{
public:
    InitOnlyDaemon(const QString& mappingName, const QString& scratch)
        : DvDaemon(0, nullptr,
                   std::make_unique<SystemdServiceManager>(QStringLiteral("DravikDaemon"), scratch),
                   mappingName)
    {}
    using DvDaemon::init;
};

// Lines of the sleep inhibitor depend on the machine's system bus; they are checked elsewhere.
QStringList withoutStayAwake(QStringList entries)
{
    // Matches by substring, so a sleep inhibitor line is dropped whatever its level or the rest of
    // its text.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [](const QString& e) { return e.contains(QStringLiteral("sleep inhibitor")); }),
        entries.end());
    return entries;
}

// Text shorter than the area ends up NUL-terminated, while text that fills it leaves no NUL at
// all. "PASSWORD,cA==#CLIENT,1#USER,1#" takes elements 0 to 29, and everything from element 30 on
// stays zero.
Area areaOf(const QString& text)
{
    Area area{};
    for (int i = 0; i < text.size() && i < CREDENTIAL_BLOCK_CHARS; ++i)
        area[size_t(i)] = char16_t(text.at(i).unicode());
    return area;
}
} // namespace

class TestDaemonInit : public QObject
{
    Q_OBJECT
    QTemporaryDir m_scratch;
    QString m_name;
    platform::Error m_error;

private slots:
    void init()
    {
        // Qt Test calls init() before each data row too, so rows of one test do not share an
        // object. The process id keeps parallel runs apart.
        m_name = QStringLiteral("DravikTestInit-%1-%2")
                     .arg(QCoreApplication::applicationPid())
                     .arg(QRandomGenerator::global()->generate());
    }

    void cleanup()
    {
        // A POSIX shared-memory object outlives the handles and the process that made it, so it
        // has to be removed by name.
        platform::removeNamedMapping(m_name);
        LocalStateHolder::destroy();
    }

    // The id and password columns are read only where holder is true; in the other rows they are
    // fillers.
    void blockWrittenBeforeStartUp_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<bool>("holder");
        QTest::addColumn<int>("userId");
        QTest::addColumn<int>("clientId");
        QTest::addColumn<QString>("password");

        QTest::newRow("complete") << "PASSWORD,cGFzcw==#CLIENT,7#USER,3#" << true << 3 << 7 << "pass";
        QTest::newRow("any order, no final #")
            << "USER,3#CLIENT,7#PASSWORD,cGFzcw==" << true << 3 << 7 << "pass";
        // A user id that is not a number becomes 0 and does not stop the password from being
        // accepted.
        QTest::newRow("non-numeric user") << "USER,me#CLIENT,7#PASSWORD,cGFzcw==" << true << 0 << 7 << "pass";
        // Dropping % and * from "cGF%zc*w==" leaves "cGFzcw==", which is the Base64 form of
        // "pass".
        QTest::newRow("foreign characters in the password skipped")
            << "USER,3#CLIENT,7#PASSWORD,cGF%zc*w==" << true << 3 << 7 << "pass";
        // "w6TDtg==" decodes to the bytes C3 A4 C3 B6, the UTF-8 form of the two letters expected.
        QTest::newRow("utf-8 password")
            << "USER,1#CLIENT,2#PASSWORD,w6TDtg==" << true << 1 << 2 << QString::fromUtf8("äö");
        QTest::newRow("no password") << "USER,3#CLIENT,7#" << false << 0 << 0 << "";
        // The entry "X" has no comma, and it makes the whole block count as having no password
        // although valid entries follow.
        QTest::newRow("first entry malformed")
            << "X#USER,3#CLIENT,7#PASSWORD,cGFzcw==" << false << 0 << 0 << "";
        QTest::newRow("no NUL in the area")
            << QString(CREDENTIAL_BLOCK_CHARS, QLatin1Char('A')) << false << 0 << 0 << "";
    }

    void blockWrittenBeforeStartUp()
    {
        QFETCH(QString, block);
        QFETCH(bool, holder);

        platform::MappingHandle writer;
        // The writer handle stays open across start-up, so the same object can be read back at the
        // end.
        QVERIFY(platform::openNamedMapping(m_name, CREDENTIAL_MAPPING_CHARS, writer, m_error));
        const Area written = areaOf(block);
        QVERIFY(platform::writeToMapping(writer, written.data(), CREDENTIAL_BLOCK_CHARS, m_error));

        LogCapture log;
        InitOnlyDaemon(m_name, m_scratch.path()).init();

        QCOMPARE(LocalStateHolder::exists(), holder);
        if (holder) {
            QTEST(LocalStateHolder::instance()->userId(), "userId");
            QTEST(LocalStateHolder::instance()->clientId(), "clientId");
            QFETCH(QString, password);
            // The expected value is encoded afresh from the plain text, so the row with foreign
            // characters must yield the normalised "cGFzcw==".
            QCOMPARE(LocalStateHolder::instance()->encodedPassword(),
                     QString::fromLatin1(password.toUtf8().toBase64()));
            QCOMPARE(withoutStayAwake(log.entries()), QStringList());
        } else {
            QCOMPARE(
                withoutStayAwake(log.entries()),
                QStringList{QStringLiteral("INFO: DvDaemon::init: no password found in shared memory.")});
        }

        // A password read is cleared from shared memory; a block without one is left as it was.
        Area after{};
        QVERIFY(platform::readFromMapping(writer, after.data(), CREDENTIAL_BLOCK_CHARS));
        // The whole area is compared, so after a successful read the ids and separators must be
        // zero as well as the password.
        QCOMPARE(after, holder ? Area{} : written);
    }

    // Someone else's object under the name: the daemon neither reads it nor keeps using it.
    void plantedMappingIsReplaced_data()
    {
        QTest::addColumn<mode_t>("mode");
        QTest::addColumn<uid_t>("owner");
        // Here the owner is acceptable and only the mode is wrong; the next row has it the other
        // way round.
        QTest::newRow("world-writable") << mode_t(0666) << uid_t(0);
        QTest::newRow("owned by another user") << mode_t(0600) << uid_t(65534);
    }

    void plantedMappingIsReplaced()
    {
        QFETCH(mode_t, mode);
        QFETCH(uid_t, owner);
        if (::geteuid() != 0)
            QSKIP("planting an object of another user needs root");
        const QByteArray path = "/" + m_name.toUtf8();
        // O_EXCL makes this fail if the name is already taken, so the object under test is
        // certainly the one planted here.
        const int planted = ::shm_open(path.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        QVERIFY(planted >= 0);
        // A complete, valid block: if the daemon read it, a holder would exist and the test would
        // fail.
        const Area block = areaOf(QStringLiteral("PASSWORD,cGxhbnRlZA==#CLIENT,7#USER,3#"));
        QCOMPARE(::ftruncate(planted, 8058), 0);
        QCOMPARE(::pwrite(planted, block.data(), sizeof(block), 0), ssize_t(sizeof(block)));
        // The mode given to shm_open is reduced by the umask, so the exact mode is set separately.
        QCOMPARE(::fchmod(planted, mode), 0);
        QCOMPARE(::fchown(planted, owner, owner), 0);

        LogCapture log;
        InitOnlyDaemon(m_name, m_scratch.path()).init();
        ::close(planted);
        QVERIFY(!LocalStateHolder::exists());
        // Two lines in this order: the planted object is reported and replaced, then its empty
        // replacement yields no password. The mode is printed as four octal digits, so 0666
        // appears as "0666".
        QCOMPARE(
            withoutStayAwake(log.entries()),
            (QStringList{QStringLiteral("ERROR: SharedMapping::openNamedMapping: %1 (owner %2, mode %3) is "
                                        "not private to this service; replacing it with a new one.")
                             .arg(QString::fromUtf8(path))
                             .arg(owner)
                             .arg(uint(mode), 4, 8, QLatin1Char('0')),
                         QStringLiteral("INFO: DvDaemon::init: no password found in shared memory.")}));

        struct stat info = {};
        // Looks the object up by name and so sees the replacement; path already begins with the
        // slash that follows /dev/shm.
        QCOMPARE(::stat(QByteArray("/dev/shm" + path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(info.st_uid, ::geteuid());
    }

    void noMappingBeforeStartUpCreatesAnEmptyPrivateOne()
    {
        LogCapture log;
        InitOnlyDaemon(m_name, m_scratch.path()).init();
        QVERIFY(!LocalStateHolder::exists());
        // The log is compared unfiltered, so start-up without a password must not log anything
        // about the sleep inhibitor either.
        QCOMPARE(log.entries(),
                 QStringList{QStringLiteral("INFO: DvDaemon::init: no password found in shared memory.")});

        const QString path = QStringLiteral("/dev/shm/") + m_name;
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(info.st_size, off_t(8058));
    }

    void mappingTooSmallCountsAsEmpty()
    {
        platform::MappingHandle small;
        // The object exists beforehand with a size of 8 instead of CREDENTIAL_MAPPING_CHARS, too
        // short for a block. Start-up must report it like a missing password, not as an error.
        QVERIFY(platform::openNamedMapping(m_name, 8, small, m_error));
        LogCapture log;
        InitOnlyDaemon(m_name, m_scratch.path()).init();
        QVERIFY(!LocalStateHolder::exists());
        QCOMPARE(log.entries(),
                 QStringList{QStringLiteral("INFO: DvDaemon::init: no password found in shared memory.")});
    }

    void mappingThatCannotBeCreated()
    {
        LogCapture log;
        // Linux does not accept further slashes inside a shared-memory name, so creation fails.
        // The single expected line shows that start-up does not go on to report a missing
        // password.
        InitOnlyDaemon(QStringLiteral("no/such/name"), m_scratch.path()).init();
        QVERIFY(!LocalStateHolder::exists());
        QCOMPARE(log.entries(),
                 QStringList{QStringLiteral("ERROR: DvDaemon::init: could not create shared memory.")});
    }

    void stayAwakeWithoutSystemBusIsOneDebugLine()
    {
        if (QDBusConnection::systemBus().isConnected())
            QSKIP("this machine has a system bus");
        platform::MappingHandle writer;
        QVERIFY(platform::openNamedMapping(m_name, CREDENTIAL_MAPPING_CHARS, writer, m_error));
        // A valid block is needed to get as far as the sleep inhibitor; "cA==" is the Base64 form
        // of "p".
        const Area written = areaOf(QStringLiteral("PASSWORD,cA==#CLIENT,1#USER,1#"));
        QVERIFY(platform::writeToMapping(writer, written.data(), CREDENTIAL_BLOCK_CHARS, m_error));
        LogCapture log;
        InitOnlyDaemon(m_name, m_scratch.path()).init();
        QVERIFY(LocalStateHolder::exists());
        // Compared without the filter, because the inhibitor line is the subject here and must
        // appear exactly once.
        QCOMPARE(log.entries(),
                 QStringList{QStringLiteral(
                     "DEBUG: DvDaemon::init: no sleep inhibitor, the system may sleep: no system bus")});
    }
};

QTEST_GUILESS_MAIN(TestDaemonInit)
#include "tst_daemoninit.moc"
