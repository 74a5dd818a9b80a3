/*
 * Tests shared memory mappings, named ones opened by name and unnamed ones passed on as handles,
 * whose sizes are counted in char16_t units. The helpers return a bare handle, and its mode, owner
 * and size are read with fstat, so the tests check the kernel's object and not just return values.
 * Names come from newName(), which records them for cleanup() to remove after each test. Several
 * tests fill their buffer with a marker first, to prove what a read did or did not copy.
 */
#include "LogCapture.h"
#include "platform/SharedMapping.h"

#include <QtTest>

#include <array>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::MappingHandle;

namespace {
// 4029 units of two bytes make the 8058 bytes that the tests expect as st_size. The area that is
// read and written, 2048 units or 4096 bytes, fits inside.
constexpr int kUnits = 4029;
constexpr int kArea = 2048;

// Process ID and random number together keep test runs at the same time from opening each other's
// objects.
QString uniqueName()
{
    return QStringLiteral("DravikTestMapping-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate());
}

// A handle of the mapping, invalid when it cannot be had.
MappingHandle openNamed(const QString& name, int units)
{
    MappingHandle handle;
    platform::Error error;
    platform::openNamedMapping(name, units, handle, error);
    return handle;
}

MappingHandle createUnnamed(int units)
{
    MappingHandle handle;
    platform::Error error;
    platform::createUnnamedMapping(units, handle, error);
    return handle;
}

// Zeroed first, so a failed fstat shows up as mode 0 and size 0, which the comparisons reject.
struct stat statOf(const MappingHandle& handle)
{
    struct stat info = {};
    ::fstat(int(handle.native()), &info);
    return info;
}
} // namespace

class TestSharedMapping : public QObject
{
    Q_OBJECT
    QStringList m_names;
    // Takes the errors of calls whose details do not matter; only the failed write test reads it.
    platform::Error m_error;

    // The name is recorded before anything is created under it, so cleanup() removes the object
    // even when a check ends the test early.
    QString newName()
    {
        m_names << uniqueName();
        return m_names.last();
    }

private slots:
    // Runs after each test function and each data row. A named object outlives its handles, so
    // closing them would not remove it.
    void cleanup()
    {
        for (const QString& name : qAsConst(m_names))
            platform::removeNamedMapping(name);
        m_names.clear();
    }

    void namedMappingIsCreatedPrivateZeroFilledAndOpenedAgain()
    {
        const QString name = newName();
        MappingHandle created = openNamed(name, kUnits);
        QVERIFY(created.isValid());
        QCOMPARE(statOf(created).st_mode & 0777, mode_t(0600));
        QCOMPARE(statOf(created).st_size, off_t(8058));

        // The marker proves that the zeros found afterwards were copied out of the mapping and
        // were not in the buffer already.
        std::array<char16_t, kArea> area;
        area.fill(u'Z');
        QVERIFY(platform::readFromMapping(created, area.data(), kArea));
        QVERIFY(std::all_of(area.begin(), area.end(), [](char16_t u) { return u == 0; }));

        area.fill(u'Q');
        QVERIFY(platform::writeToMapping(created, area.data(), kArea, m_error));

        // Opening an existing mapping keeps its size and content.
        MappingHandle opened = openNamed(name, 10);
        // The request was for 10 units, or 20 bytes, yet the object must keep its 8058 bytes and
        // the text written through the first handle.
        QVERIFY(opened.isValid());
        QCOMPARE(statOf(opened).st_size, off_t(8058));
        std::array<char16_t, kArea> back{};
        QVERIFY(platform::readFromMapping(opened, back.data(), kArea));
        QCOMPARE(back, area);
    }

    // An object that someone else could have planted or could read is not opened: it is removed
    // and made anew, and what is written afterwards never reaches the planter's handle.
    void onlyAPrivateObjectIsOpened_data()
    {
        QTest::addColumn<mode_t>("mode");
        QTest::addColumn<uid_t>("owner");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("private") << mode_t(0600) << ::geteuid() << false;
        QTest::newRow("world-writable") << mode_t(0666) << ::geteuid() << true;
        QTest::newRow("group-readable") << mode_t(0640) << ::geteuid() << true;
        // Mode 0400 gives nobody else access, but it is not 0600 either, so this object too must
        // be replaced.
        QTest::newRow("owner only reads") << mode_t(0400) << ::geteuid() << true;
        QTest::newRow("another user's") << mode_t(0600) << uid_t(65534) << true;
    }

    void onlyAPrivateObjectIsOpened()
    {
        QFETCH(mode_t, mode);
        QFETCH(uid_t, owner);
        QFETCH(bool, replaced);
        // Giving a file to another user needs root. The skip covers all rows, including those that
        // the test's own user owns.
        if (::geteuid() != 0)
            QSKIP("planting an object of another user needs root");
        const QString name = newName();
        const QByteArray path = "/" + name.toUtf8();
        // O_EXCL makes the call fail if the name already exists, so the object is certainly the
        // planted one. Its descriptor stays open to look into that object later.
        const int planted = ::shm_open(path.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        QVERIFY(planted >= 0);
        QCOMPARE(::ftruncate(planted, kUnits * 2), 0);
        // shm_open applies the umask to the mode it is given, so the exact mode is set here; 0666
        // could otherwise arrive as 0644.
        QCOMPARE(::fchmod(planted, mode), 0);
        QCOMPARE(::fchown(planted, owner, owner), 0);

        LogCapture log;
        MappingHandle opened = openNamed(name, kUnits);
        QVERIFY(opened.isValid());
        // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits as well as the
        // permissions.
        QCOMPARE(statOf(opened).st_mode & 07777, replaced ? mode_t(0600) : mode);
        QCOMPARE(statOf(opened).st_uid, ::geteuid());
        QCOMPARE(statOf(opened).st_size, off_t(8058));
        // The mode is printed in base 8, padded to four digits, so 0640 appears as "0640". A
        // private object must be opened without a log line.
        QCOMPARE(log.entries(),
                 replaced
                     ? QStringList{QStringLiteral("ERROR: SharedMapping::openNamedMapping: %1 (owner %2, "
                                                  "mode %3) is not private to this service; replacing it "
                                                  "with a new one.")
                                       .arg(QString::fromUtf8(path))
                                       .arg(owner)
                                       .arg(uint(mode), 4, 8, QLatin1Char('0'))}
                     : QStringList());

        std::array<char16_t, kArea> secret;
        secret.fill(u'S');
        QVERIFY(platform::writeToMapping(opened, secret.data(), kArea, m_error));
        std::array<char16_t, kArea> seen{};
        // Reads through the old descriptor, which still refers to the planted object even if the
        // name now belongs to another. In that case it finds the zeros left by ftruncate.
        QCOMPARE(::pread(planted, seen.data(), sizeof(seen), 0), ssize_t(sizeof(seen)));
        ::close(planted);
        // Checks both directions: a replaced object must not show the text, and an accepted one
        // must, since both handles then share the same memory.
        QCOMPARE(seen == secret, !replaced);
    }

    void clearingOverwritesTheArea()
    {
        MappingHandle mapping = openNamed(newName(), kUnits);
        std::array<char16_t, kArea> area;
        area.fill(u'S');
        QVERIFY(platform::writeToMapping(mapping, area.data(), kArea, m_error));
        QVERIFY(platform::clearMapping(mapping, kArea, m_error));
        // Reads into the buffer that still holds the S marker, so the zeros must come from the
        // cleared mapping.
        QVERIFY(platform::readFromMapping(mapping, area.data(), kArea));
        QVERIFY(std::all_of(area.begin(), area.end(), [](char16_t u) { return u == 0; }));
    }

    void mappingTooSmallToReadClosesTheHandle()
    {
        const QString name = newName();
        // 16 units are 32 bytes, far less than the 4096 that the read asks for. The read must be
        // refused as a whole and must invalidate the handle.
        MappingHandle small = openNamed(name, 16);
        QVERIFY(small.isValid());
        std::array<char16_t, kArea> area;
        area.fill(u'Z');
        QVERIFY(!platform::readFromMapping(small, area.data(), kArea));
        QVERIFY(!small.isValid());
        QCOMPARE(area[0], u'Z'); // nothing copied
    }

    void failedWriteClosesAndLogsTheErrorCode()
    {
        MappingHandle small = createUnnamed(16);
        QVERIFY(small.isValid());
        std::array<char16_t, kArea> area{};
        // Capturing starts after the mapping is made, so the one expected line belongs to the
        // write.
        LogCapture log;
        QVERIFY(!platform::writeToMapping(small, area.data(), kArea, m_error));
        QCOMPARE(m_error.code, EFBIG);
        QVERIFY(!small.isValid());
        QCOMPARE(log.entries(),
                 QStringList{QStringLiteral("ERROR: SilentUpdater::on_installerAvailable Could "
                                            "not write message to shared memory. ERROR CODE:%1")
                                 .arg(EFBIG)});
    }

    void unnamedMappingHandsAnInheritableDuplicate()
    {
        MappingHandle mapping = createUnnamed(kUnits);
        QVERIFY(mapping.isValid());
        QCOMPARE(statOf(mapping).st_size, off_t(8058));
        // The original handle is closed on exec, so a started program does not get it by accident;
        // only the duplicate below lacks that flag.
        QVERIFY(::fcntl(int(mapping.native()), F_GETFD) & FD_CLOEXEC);
        // The size is fixed: a receiver cannot shrink it.
        QVERIFY(::ftruncate(int(mapping.native()), 10) != 0);

        MappingHandle duplicate;
        QVERIFY(platform::duplicateInheritableHandle(mapping, duplicate, m_error));
        QVERIFY(duplicate.isValid());
        QVERIFY(duplicate.native() != mapping.native());
        QCOMPARE(::fcntl(int(duplicate.native()), F_GETFD) & FD_CLOEXEC, 0);

        std::array<char16_t, kArea> area;
        area.fill(u'W');
        // Written through one handle and read through the other, which shows that the duplicate
        // refers to the same memory and not to a copy.
        QVERIFY(platform::writeToMapping(mapping, area.data(), kArea, m_error));
        std::array<char16_t, kArea> back{};
        QVERIFY(platform::readFromMapping(duplicate, back.data(), kArea));
        QCOMPARE(back, area);

        // A default-constructed handle refers to no mapping, so duplicating it must fail.
        MappingHandle none;
        QVERIFY(!platform::duplicateInheritableHandle(none, duplicate, m_error));
    }
};

QTEST_GUILESS_MAIN(TestSharedMapping)
#include "tst_sharedmapping.moc"
