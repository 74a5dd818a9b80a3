#include "PackageInstaller.h"
#include "UpdaterLog.h"

#include <QtTest>

// The updater's road from a downloaded package to an installed one, with stand-ins for the system's
// programs: "systemd-run" plays apt (it installs, refuses, or leaves the package half-configured as
// the package file says), "dpkg-query" answers from a state file, and "dpkg-deb" with "tar" read
// a package's control file (the package here is a text file of "Field: value" lines).
namespace {
// The loop leaves the last argument in package, so the package path has to stay last on the
// command line. The call is recorded before the outcome is looked at, which makes failed runs show
// up in calls as well. A refusal exits before state is written; a broken install first writes
// half-configured with the new version and then exits with the same code 100, so only state tells
// the two apart. printf adds no newline, because the test compares the whole content of state.
const char* const kSystemdRun = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
for argument; do package=$argument; done
version=$(sed -n 's/^Version: //p' "$package")
if grep -q '^Outcome: refused' "$package"; then exit 100; fi
if grep -q '^Outcome: broken' "$package"; then
  printf 'install ok half-configured\t%s' "$version" > "$dir/state"; exit 100
fi
printf 'install ok installed\t%s' "$version" > "$dir/state"
)SH";
// With no state file cat prints nothing and fails; that stands for a product that was never
// installed.
const char* const kDpkgQuery = "#!/bin/sh\ncat \"$(dirname \"$0\")/state\" 2>/dev/null\n";
// "dpkg-deb --ctrl-tarfile FILE | tar -xOf - ./control": the file is its own control file here.
const char* const kDpkgDeb = "#!/bin/sh\ncat \"$2\"\n";
const char* const kTar = "#!/bin/sh\ncat\n";

// A short write counts as a failure, and so does a failed change of mode. The file is closed
// before its mode changes, so a script is complete and no longer open for writing when it is
// started.
bool writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.close();
    return !executable ||
           f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A file that can't be opened reads as empty, so a run that started nothing, and left no calls
// file, needs no special case.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The scripts look for "Version: " and "Outcome: " at the start of a line, so each field needs a
// line of its own.
QByteArray packageText(const QString& name, const QString& version, const QString& outcome)
{
    return QStringLiteral("Package: %1\nVersion: %2\nOutcome: %3\n").arg(name, version, outcome).toUtf8();
}
} // namespace

// QtTest calls install() once for each row of install_data(). Each run builds its own
// QTemporaryDir, so no row sees the state or calls of another.
class TestPackageInstaller : public QObject
{
    Q_OBJECT

private slots:
    void install_data()
    {
        QTest::addColumn<QString>("before");    // installed version; empty: none
        QTest::addColumn<QString>("kept");      // version of the kept package; empty: none
        QTest::addColumn<QString>("name");      // the new package's name
        QTest::addColumn<QString>("outcome");   // what apt makes of it: ok, broken, refused
        QTest::addColumn<bool>("installed");    // the result
        QTest::addColumn<QString>("after");     // dpkg's state afterwards
        QTest::addColumn<QStringList>("calls"); // what systemd-run ran, %N the new package, %K the kept one
        QTest::addColumn<QStringList>("lines"); // %F the package folder, %R the systemd-run stand-in

        // The options are spelled out in order and joined by single spaces, as the script's echo
        // records them. %1 stands twice, in the description and as the last argument. %2 touches
        // the last %1, so its text must bring its own trailing space: the line ends in
        // "--force-confold %N" for the new package and in "--force-confold --allow-downgrades %K"
        // for the kept one.
        const QString apt =
            "--unit=dravik-update --description=Dravik update: apt-get install %1 --wait --collect "
            "--quiet --property=Type=exec --property=User=root --property=Environment=DEBIAN_FRONTEND="
            "noninteractive APT_LISTCHANGES_FRONTEND=none --property=StandardInput=null "
            "--property=StandardOutput=journal --property=StandardError=journal "
            "--property=RuntimeMaxSec=1800 -- apt-get install --yes --quiet --no-install-recommends "
            "-o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o "
            "Dpkg::Options::=--force-confold %2%1";
        const QString installNew = apt.arg("%N", "");
        const QString reinstallKept = apt.arg("%K", "--allow-downgrades ");
        const QString installing = "INFO: installing dravik-daemon 0.0.16 (installed: 0.0.15)";
        const QString aptFailed = "ERROR: %R ended with exit code 100";
        const QString notInstalled =
            "ERROR: apt-get could not install %F/dravik-daemon_new.deb (see journalctl -u "
            "dravik-update)";
        const QString goingBack =
            "ERROR: dravik-daemon 0.0.16 could not be installed; going back to the package installed before";

        QTest::newRow("installed") << "0.0.15"
                                   << "0.0.14"
                                   << "dravik-daemon"
                                   << "ok" << true << "install ok installed\t0.0.16"
                                   << QStringList{installNew}
                                   << QStringList{installing, "INFO: installed dravik-daemon 0.0.16"};
        // Neither state nor the package folder exists beforehand, so the installer has to create
        // the folder itself.
        QTest::newRow("first install")
            << ""
            << ""
            << "dravik-daemon"
            << "ok" << true << "install ok installed\t0.0.16" << QStringList{installNew}
            << QStringList{"INFO: installing dravik-daemon 0.0.16 (installed: none)",
                           "INFO: installed dravik-daemon 0.0.16"};
        // After the failure state still says 0.0.15 is installed, so there is nothing to undo, and
        // a second apt call would fail the row.
        QTest::newRow("refused before unpacking")
            << "0.0.15"
            << "0.0.15"
            << "dravik-daemon"
            << "refused" << false << "install ok installed\t0.0.15" << QStringList{installNew}
            << QStringList{installing, aptFailed, notInstalled,
                           "ERROR: dravik-daemon 0.0.16 could not be installed; 0.0.15 stays installed"};
        // The first call leaves 0.0.16 half-configured; the second installs the kept file, whose
        // outcome is ok, and brings state back to 0.0.15. The result is still false, because the
        // requested version did not get installed.
        QTest::newRow("broken, kept package installed again")
            << "0.0.15"
            << "0.0.15"
            << "dravik-daemon"
            << "broken" << false << "install ok installed\t0.0.15" << QStringList{installNew, reinstallKept}
            << QStringList{installing, aptFailed, notInstalled, goingBack,
                           "INFO: dravik-daemon 0.0.15 is installed again"};
        QTest::newRow("broken, nothing kept")
            << "0.0.15"
            << ""
            << "dravik-daemon"
            << "broken" << false << "install ok half-configured\t0.0.16" << QStringList{installNew}
            << QStringList{installing, aptFailed, notInstalled, goingBack,
                           "ERROR: no package to go back to: %F/dravik-daemon_installed.deb is missing"};
        // The outcome is ok, so apt would have taken this package. Only the comparison of names
        // keeps it out, and that has to happen before systemd-run is called.
        QTest::newRow("another product's package")
            << "0.0.15"
            << "0.0.15"
            << "openvpn"
            << "ok" << false << "install ok installed\t0.0.15" << QStringList()
            << QStringList{"ERROR: the installer %D/download is not a package of dravik-daemon"};
    }

    void install()
    {
        QFETCH(QString, before);
        QFETCH(QString, kept);
        QFETCH(QString, name);
        QFETCH(QString, outcome);
        QFETCH(bool, installed);
        QFETCH(QString, after);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, lines);

        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString tools = work.filePath("tools");
        const QString folder = work.filePath("packages");
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(writeFile(tools + "/systemd-run", kSystemdRun, true));
        QVERIFY(writeFile(tools + "/dpkg-query", kDpkgQuery, true));
        QVERIFY(writeFile(tools + "/dpkg-deb", kDpkgDeb, true));
        QVERIFY(writeFile(tools + "/tar", kTar, true));
        if (!before.isEmpty())
            QVERIFY(writeFile(tools + "/state", "install ok installed\t" + before.toUtf8()));
        const QString keptPackage = folder + "/dravik-daemon_installed.deb";
        if (!kept.isEmpty()) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(writeFile(keptPackage, packageText("dravik-daemon", kept, "ok")));
        }
        // Where the service downloads: a folder of its own in its temporary folder.
        const QString downloads = work.filePath("DvDaemon-a1b2c3");
        QVERIFY(QDir().mkpath(downloads));
        const QString download = downloads + "/download";
        const QByteArray newPackage = packageText(name, "0.0.16", outcome);
        QVERIFY(writeFile(download, newPackage));

        PackageInstaller::Settings settings;
        settings.folder = folder;
        settings.systemdRun = tools + "/systemd-run";
        settings.dpkgQuery = tools + "/dpkg-query";
        settings.dpkgDeb = tools + "/dpkg-deb";
        settings.tar = tools + "/tar";
        QStringList logged;
        // The sink refers to a local list. It is taken off before the first check, because a
        // failing QCOMPARE returns at once and would leave the sink pointing to a list that no
        // longer exists.
        UpdaterLog::setSink([&logged](const QString& line) { logged << line; });
        const bool result = PackageInstaller(settings).install(download);
        UpdaterLog::setSink(nullptr);

        QCOMPARE(result, installed);
        QCOMPARE(QString::fromUtf8(readFile(tools + "/state")), after);
        const auto expand = [&](QString text) {
            return text.replace("%N", folder + "/dravik-daemon_new.deb")
                .replace("%K", keptPackage)
                .replace("%F", folder)
                .replace("%R", settings.systemdRun)
                .replace("%D", downloads);
        };
        QStringList expectedCalls;
        for (const QString& call : calls)
            expectedCalls << expand(call);
        const QString recorded = QString::fromUtf8(readFile(tools + "/calls"));
        // Skipping empty parts drops the one after the last newline and turns a missing calls file
        // into an empty list.
        QCOMPARE(recorded.split('\n', Qt::SkipEmptyParts), expectedCalls);
        QStringList expectedLines;
        for (const QString& line : lines)
            expectedLines << expand(line);
        QCOMPARE(logged, expectedLines);
        // The package that is installed now is kept; the copy is gone either way, and so is the
        // service's download with its folder, once copied.
        QVERIFY(!QFile::exists(folder + "/dravik-daemon_new.deb"));
        QVERIFY(!QFileInfo::exists(downloads));
        // On success the new file must be the kept one, byte for byte. On failure the older kept
        // package must be unchanged, since it is the way back next time.
        if (installed)
            QCOMPARE(readFile(keptPackage), newPackage);
        else if (!kept.isEmpty())
            QCOMPARE(readFile(keptPackage), packageText("dravik-daemon", kept, "ok"));
        // Qt gives owner, user, group and others one hex digit each, so 0x0077 picks group and
        // others. A folder of mode 0700 leaves 0 here; one of mode 0755 would leave 0x0055 and
        // fail.
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    }
};

QTEST_GUILESS_MAIN(TestPackageInstaller)
#include "tst_packageinstaller.moc"
