/*
 * Builds folders, programs and links with chosen owners and modes, then asks
 * platform::isTrustedPath about them and compares both the verdict and the exact reason.
 * initTestCase() makes the whole tree once, and the later tests only read it. check() uses rules
 * fitted to the scratch folder and the running user, while productRules() uses default-made rules
 * on real system paths. In the tables an empty refusal means that the path passes, and %1 and %2
 * stand for folders whose names are known only at run time.
 */
#include "TrustedScratch.h"
#include "platform/TrustedPath.h"

#include <QtTest>

#include <unistd.h>

// What a program started as root must be: the program and every folder above it owned by the
// administrator, writable by nobody else, outside the folders of ordinary users. The folders are made
// in a scratch folder that passes those rules wherever the sources lie (below the build folder, or
// under /run when the build lies in /tmp); the checks stop at that folder.
class TestTrustedPath : public QObject
{
    Q_OBJECT
    TrustedScratch m_base{QStringLiteral("trusted-path")};
    // Placed in /tmp by name, whatever TMPDIR says, because the expected refusals name that
    // folder. It is removed with its contents when the test object goes.
    QTemporaryDir m_tmp{"/tmp/trusted-path-XXXXXX"};

    QString path(const QString& relative) const { return m_base.path() + "/" + relative; }

    // Sets the mode in a second step because what mkpath() gives depends on the umask. Only the
    // last folder gets the mode; parents made on the way keep their default one.
    static void makeFolder(const QString& folder, QFile::Permissions permissions)
    {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, permissions));
    }

    static void makeProgram(const QString& file)
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        // A file made by open() has no execute bits, so they are added here.
        QVERIFY(f.setPermissions(kMode755));
    }

    static constexpr QFile::Permissions kMode755 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                   QFile::ExeOther;

private slots:
    void initTestCase()
    {
        QVERIFY(m_base.isValid());
        QVERIFY(m_tmp.isValid());
        QVERIFY(QFile::setPermissions(m_base.path(), kMode755));
        // 0755 with write for the group is 0775; adding write for others makes 0777.
        const QFile::Permissions mode775 = kMode755 | QFile::WriteGroup;
        const QFile::Permissions mode777 = mode775 | QFile::WriteOther;
        makeFolder(path("good"), kMode755);
        makeProgram(path("good/dravik_updater"));
        makeFolder(path("good/deeper"), kMode755);
        makeFolder(path("group/inner"), kMode755);
        // inner stays at 0755 and only its parent is opened, so a check that looked no higher than
        // the program's own folder would miss it.
        QVERIFY(QFile::setPermissions(path("group"), mode775));
        makeProgram(path("group/inner/dravik_updater"));
        makeFolder(path("open"), mode777);
        makeProgram(path("open/dravik_updater"));
        makeFolder(path("writablefile"), kMode755);
        makeProgram(path("writablefile/dravik_updater"));
        // 0755 with write for others is 0757, the mode that the refusal reports. The folder around
        // it stays at 0755, so the program itself is the cause.
        QVERIFY(QFile::setPermissions(path("writablefile/dravik_updater"), kMode755 | QFile::WriteOther));
        QVERIFY(QFile::link(path("open"), path("linktoopen")));
        QVERIFY(QFile::link(path("good"), path("linktogood")));
        // Folder and program get mode 0755, so a refusal here comes from the place and not from
        // their modes.
        makeFolder(m_tmp.path() + "/updater", kMode755);
        makeProgram(m_tmp.path() + "/updater/dravik_updater");
        QVERIFY(QFile::link(m_tmp.path() + "/updater", path("linktotmp")));
        makeFolder(path("foreign"), kMode755);
        makeProgram(path("foreign/dravik_updater"));
        // Giving a folder away takes root; without it the folder keeps its owner and check() skips
        // the row. Only the folder changes hands, the program in it does not.
        if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(path("foreign")).constData(), 65534, 65534), 0);
    }

    void check_data()
    {
        QTest::addColumn<QString>("file");    // below the test's folder
        QTest::addColumn<QString>("refusal"); // empty: passes; %1: the test's folder, %2: the temporary one
        // The same id that check() sets as the required owner, so the expected text agrees with
        // the rules.
        const uint me = ::geteuid();
        QTest::newRow("0755 root") << "good/dravik_updater"
                                   << "";
        // A missing program is no reason to refuse: good/deeper exists and passes, and that is
        // enough.
        QTest::newRow("missing program in a good folder") << "good/deeper/dravik_updater"
                                                          << "";
        QTest::newRow("resolved to a good folder") << "linktogood/dravik_updater"
                                                   << "";
        QTest::newRow("0775 folder") << "group/inner/dravik_updater"
                                     << "%1/group is writable by others than its owner (mode 0775)";
        QTest::newRow("0777 folder") << "open/dravik_updater"
                                     << "%1/open is writable by others than its owner (mode 0777)";
        QTest::newRow("writable program") << "writablefile/dravik_updater"
                                          << "%1/writablefile/dravik_updater is writable by others than its "
                                             "owner (mode 0757)";
        QTest::newRow("owned by another user")
            << "foreign/dravik_updater"
            << "%1/foreign belongs to user 65534, not to user " + QString::number(me);
        // The refusal names open and not linktoopen, because links are resolved before the folders
        // are judged.
        QTest::newRow("link to an open folder") << "linktoopen/dravik_updater"
                                                << "%1/open is writable by others than its owner (mode 0777)";
        QTest::newRow("link into the temporary folder") << "linktotmp/dravik_updater"
                                                        << "%2/updater/dravik_updater lies in /tmp";
        // Nothing to start: starting it reports that; the nearest folder that exists is checked.
        QTest::newRow("missing folder") << "good/nowhere/dravik_updater"
                                        << "";
        // nowhere does not exist, so the check climbs to open and refuses it for its mode.
        QTest::newRow("missing folder in an open one")
            << "open/nowhere/dravik_updater"
            << "%1/open is writable by others than its owner (mode 0777)";
    }

    void check()
    {
        QFETCH(QString, file);
        QFETCH(QString, refusal);
        // The text must equal the row's name in check_data(), so the two have to change together.
        if (QTest::currentDataTag() == QLatin1String("owned by another user") && ::geteuid() != 0)
            QSKIP("only root gives a file to another user");
        platform::TrustedPathRules rules;
        // The running user takes the place of the administrator, which lets the other rows work
        // without root.
        rules.owner = ::geteuid();
        rules.trustedAncestor = m_base.path();
        QString reason;
        QCOMPARE(platform::isTrustedPath(path(file), rules, reason), refusal.isEmpty());
        // Passing rows are compared too: their reason must be empty. replace() changes a string in
        // place, hence the copy.
        QCOMPARE(reason, QString(refusal).replace("%1", m_base.path()).replace("%2", m_tmp.path()));
    }

    // With the rules of the product: the system's temporary folder and users' homes are refused
    // whatever their modes, a path must be absolute, and the system's own folders pass.
    void productRules_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("in /tmp") << "%2/updater/dravik_updater"
                                 << "%2/updater/dravik_updater lies in /tmp";
        // The test creates nothing here, so the refusal has to come from the path and not from
        // modes or owners.
        QTest::newRow("in /var/tmp") << "/var/tmp/dravik/dravik_updater"
                                     << "/var/tmp/dravik/dravik_updater lies in /var/tmp";
        // The .. is folded before the comparison: someone/../x becomes x, and the refusal shows
        // the folded path.
        QTest::newRow("in /home") << "/home/someone/../x/dravik_updater"
                                  << "/home/x/dravik_updater lies in /home";
        // The path is reported as given, not joined to the current folder first.
        QTest::newRow("relative") << "bin/dravik_updater"
                                  << "bin/dravik_updater is not an absolute path";
        QTest::newRow("system folder") << "/usr/bin/env"
                                       << "";
    }

    void productRules()
    {
        QFETCH(QString, file);
        QFETCH(QString, refusal);
        QString reason;
        file.replace("%2", m_tmp.path());
        // The passing row holds only where the file belongs to user 0. A missing file gives
        // another id as well, so it skips the row instead of failing it.
        if (refusal.isEmpty() && QFileInfo(file).ownerId() != 0)
            QSKIP("this machine's system folders do not belong to root");
        // These rules carry no scratch folder to stop at and no owner chosen by the test.
        QCOMPARE(platform::isTrustedPath(file, platform::TrustedPathRules(), reason), refusal.isEmpty());
        QCOMPARE(reason, QString(refusal).replace("%2", m_tmp.path()));
    }
};

QTEST_GUILESS_MAIN(TestTrustedPath)
#include "tst_trustedpath.moc"
