/*
 * Boots a systemd-nspawn container, runs commands in it through nsenter and shuts it down again.
 * boot() makes the control groups, starts nspawn from inside them and waits for the container's
 * systemd, whose PID on this machine becomes m_leader; the calls that enter the container aim
 * nsenter at that PID, so they need a successful boot() before them. run() enters all the
 * namespaces, while inNetwork() and runInNetwork() enter just the network one and so start
 * programs of this machine. Paths for commands inside go through inside(), which uses the binds
 * recorded by boot().
 */
#include "SystemdContainer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <unistd.h>

namespace systemdtest {
namespace {
// Where the bound folders of this machine appear inside.
const char* const kBindFolder = "/srv/dravik-test";
// Commands inside the container get a clean environment: nothing of the test's (INVOCATION_ID,
// development settings) must reach the programs there.
const char* const kCleanEnvironment =
    "env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// nspawn's child in the new PID namespace is the container's systemd.
qint64 findLeader(qint64 nspawn)
{
    const QStringList children =
        QString::fromLatin1(readFile(QStringLiteral("/proc/%1/task/%1/children").arg(nspawn)))
            .split(' ', Qt::SkipEmptyParts);
    // The name is checked because nspawn's child exists before it has executed systemd. Until then
    // the result is 0, and boot() asks again.
    for (const QString& child : children)
        if (readFile("/proc/" + child + "/comm").trimmed() == "systemd")
            return child.toLongLong();
    return 0;
}
} // namespace

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString unmetNeeds()
{
    // Reports the first need that is not met, so a caller may see another one after fixing it.
    if (::geteuid() != 0)
        return QStringLiteral("systemd-nspawn needs root");
    for (const char* tool : {"systemd-nspawn", "debootstrap", "nsenter"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(tool);
    return QString();
}

bool containerRoot(const QString& testFiles, QString& root, QString& error, const QString& suite)
{
    QProcess process;
    // The cache folder is passed even when the variable is unset, then as an empty argument, so
    // that the suite stays the second one.
    QStringList arguments{qEnvironmentVariable("DRAVIK_CONTAINER_CACHE")};
    if (!suite.isEmpty())
        arguments.append(suite);
    process.start(testFiles + "/container-root", arguments);
    // waitForFinished() is also false when the script could not be started; the error then ends
    // after the prefix, as there is no output to add.
    if (!process.waitForFinished(20 * 60 * 1000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = "container-root failed: " + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    // The script's whole standard output is taken as the path, so its progress messages have to go
    // to standard error.
    root = QString::fromLocal8Bit(process.readAllStandardOutput().trimmed());
    return true;
}

Container::Container()
{
    // The process number tells runs apart and the counter tells the containers of one run apart:
    // the second one of process 4321 is dravik-test-4321-2. The name serves for the machine and
    // for its control groups.
    static int made = 0;
    m_name = QStringLiteral("dravik-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++made);
}

bool Container::boot(const QString& root, const QStringList& readOnlyBinds, const QString& logFile,
                     QString& error, bool& cannotRun)
{
    cannotRun = false;
    // nspawn starts in control groups of this container's own (see ContainerGroups).
    if (!m_groups.create(m_name, error)) {
        cannotRun = true;
        return false;
    }
    // The shell writes its own PID into each procs file up to the first "--", then replaces itself
    // with nspawn by exec. The PID stays the same, so nspawn is in the groups from its first
    // instruction on. The last "sh" fills $0, which makes the first procs file $1. A failed write
    // ends the shell with 125 before nspawn runs.
    QStringList arguments{"-c",
                          "while [ \"$1\" != -- ]; do echo $$ > \"$1\" || exit 125; shift; done; shift; "
                          "exec \"$@\"",
                          "sh"};
    arguments += m_groups.procsFiles();
    arguments += QStringList{"--",
                             "systemd-nspawn",
                             "-D",
                             root,
                             "-b",
                             "--register=no",
                             "--keep-unit",
                             "--private-network",
                             "--volatile=overlay",
                             "--console=passive",
                             "-M",
                             m_name};
    m_binds.clear();
    for (const QString& bind : readOnlyBinds) {
        const QString folder = QFileInfo(bind).absoluteFilePath();
        // Binds are told apart by their last path component; a name already taken gets the number
        // of binds so far. /a/dev and /b/dev become /srv/dravik-test/dev and
        // /srv/dravik-test/dev-1.
        QString target = QStringLiteral("%1/%2").arg(kBindFolder, QFileInfo(folder).fileName());
        for (const auto& taken : qAsConst(m_binds)) {
            if (taken.second == target)
                target += QStringLiteral("-%1").arg(m_binds.size());
        }
        m_binds.append({folder, target});
        arguments << QStringLiteral("--bind-ro=%1:%2").arg(folder, target);
    }
    m_nspawn.setProgram("/bin/sh");
    m_nspawn.setArguments(arguments);
    m_nspawn.setStandardOutputFile(logFile);
    m_nspawn.setProcessChannelMode(QProcess::MergedChannels);
    m_nspawn.setStandardInputFile(QProcess::nullDevice());
    m_nspawn.start();
    if (!m_nspawn.waitForStarted(10000)) {
        error = "systemd-nspawn did not start: " + m_nspawn.errorString();
        return false;
    }
    // One minute for both waits below, for systemd to appear and for the boot to finish. The last
    // run() may go past it by its own timeout.
    QDeadlineTimer deadline(60000);
    // Stops early when nspawn has exited, as no leader can appear after that.
    while (m_leader == 0 && !deadline.hasExpired() && m_nspawn.state() == QProcess::Running) {
        m_leader = findLeader(m_nspawn.processId());
        if (m_leader == 0)
            QThread::msleep(100);
    }
    if (m_leader == 0) {
        error = "the container's systemd did not come up; nspawn said:\n" + readFile(logFile);
        // nspawn's own "Failed to ..." messages are taken as a sign that this machine cannot run
        // it; without one the failure counts as an ordinary error.
        cannotRun = readFile(logFile).contains("Failed to");
        return false;
    }
    // "running" or "degraded" (a unit of the minimal system that cannot work in a container).
    Result state;
    while (!deadline.hasExpired()) {
        // --wait blocks until the boot is over. Before systemd accepts connections systemctl fails
        // at once, hence the loop and its pause.
        state = run("systemctl is-system-running --wait", 60000);
        if (state.out.startsWith("running") || state.out.startsWith("degraded"))
            return true;
        QThread::msleep(200);
    }
    error = "the container did not finish booting: " + state.out + state.err;
    return false;
}

QString Container::inside(const QString& hostPath) const
{
    // The longest bound folder that contains the path wins. With /a bound to X/a and /a/b to X/b,
    // /a/b/c becomes X/b/c and not X/a/b/c. The added '/' keeps /a from matching /ab.
    const QString path = QDir::cleanPath(hostPath);
    int best = -1;
    for (int i = 0; i < m_binds.size(); ++i) {
        const QString& folder = m_binds.at(i).first;
        if ((path == folder || path.startsWith(folder + '/')) &&
            (best < 0 || folder.size() > m_binds.at(best).first.size()))
            best = i;
    }
    return best < 0 ? hostPath : m_binds.at(best).second + path.mid(m_binds.at(best).first.size());
}

Result Container::run(const QString& command, int timeoutMs) const
{
    // Takes shell()'s list apart by position: 4 is /bin/sh, and from 5 on come its arguments. A
    // change to the options before them in shell() has to be made here as well.
    const QStringList arguments = shell(command);
    return runOn({"-a"}, arguments.at(4), arguments.mid(5), timeoutMs);
}

QStringList Container::shell(const QString& command) const
{
    // The command passes two shells: /bin/sh reads the line, env clears the environment, and bash
    // gets the command as one single-quoted word. A quote inside closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    return {"-t",
            QString::number(m_leader),
            "-a",
            "--",
            "/bin/sh",
            "-c",
            QString::fromLatin1(kCleanEnvironment) + " /bin/bash -c '" +
                QString(command).replace("'", "'\\''") + "'"};
}

QStringList Container::inNetwork(const QString& program, const QStringList& arguments) const
{
    // With -n alone the mount namespace stays this machine's, so the program and the paths in its
    // arguments are this machine's too and must not go through inside().
    return QStringList{"-t", QString::number(m_leader), "-n", "--", program} + arguments;
}

Result Container::runInNetwork(const QString& program, const QStringList& arguments, int timeoutMs) const
{
    return runOn({"-n"}, program, arguments, timeoutMs);
}

bool testPackages(const QString& testFiles, const QString& buildFolder, QString& folder, QString& error)
{
    QProcess packages;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An unreadable key file gives an empty value here, not an error; what follows from that is up
    // to the script.
    environment.insert("DRAVIK_UPDATE_PUBKEY",
                       QString::fromLatin1(readFile(buildFolder + "/dev/update-signing.pub.hex").trimmed()));
    packages.setProcessEnvironment(environment);
    packages.start(testFiles + "/test-packages", {qEnvironmentVariable("DRAVIK_CONTAINER_CACHE")});
    if (!packages.waitForFinished(40 * 60 * 1000) || packages.exitStatus() != QProcess::NormalExit ||
        packages.exitCode() != 0) {
        error = QStringLiteral("test-packages failed: ") +
                QString::fromLocal8Bit(packages.readAllStandardError());
        return false;
    }
    folder = QString::fromLocal8Bit(packages.readAllStandardOutput().trimmed());
    return true;
}

int Container::backendAdmin(const QString& testFiles, const QString& method, const QString& path,
                            const QByteArray& body) const
{
    QProcess process;
    process.start("nsenter", inNetwork("python3", {testFiles + "/admin.py", method, path}));
    process.write(body);
    // The script sees the end of its input only once the channel is closed; Qt first writes what
    // is still buffered.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000))
        return -1;
    return process.readAllStandardOutput().trimmed().toInt();
}

bool Container::startBackend(QProcess& backend, const QString& program, const QString& buildFolder,
                             const QString& dataFolder, QString& error) const
{
    backend.setProcessChannelMode(QProcess::MergedChannels);
    // The process belongs to the caller and may still run when this returns false after the wait
    // for readiness; stopProcess() ends it.
    backend.start("nsenter", inNetwork(program, {"--certs", buildFolder + "/dev", "--data", dataFolder}));
    if (!backend.waitForStarted()) {
        error = "the development backend did not start: " + backend.errorString();
        return false;
    }
    // The ready line can arrive in pieces, so the output is gathered over the looks; on failure
    // the same text goes into the error.
    QByteArray said;
    const bool ready = QTest::qWaitFor(
        [&] { return (said += backend.readAll()).contains("dv-devbackend: backend https://127.0.0.1:8443"); },
        20000);
    if (!ready)
        error = "the development backend is not ready: " + QString::fromLocal8Bit(said);
    return ready;
}

bool Container::placeProduct(const QString& productFolder, const QString& unit, const QString& daemon,
                             const QString& testFiles, const QString& buildFolder, QString& error) const
{
    // `daemon` and `testFiles` are paths of this machine and have to lie in folders bound by
    // boot(), or cp does not find them inside. `productFolder` is already a path in the container.
    const Result copied =
        run(QStringLiteral("mkdir -p %1 && cp '%2' %1/DvDaemon && cp '%3/dravik_updater' %1/")
                .arg(productFolder, inside(daemon), inside(testFiles)));
    if (copied.code != 0) {
        error = QString::fromLocal8Bit(copied.err);
        return false;
    }
    return pointAtBackend(unit, buildFolder, error);
}

bool Container::pointAtBackend(const QString& unit, const QString& buildFolder, QString& error) const
{
    // The doubled backslashes reach printf as \n, which makes the line breaks. A unit that systemd
    // has already loaded sees the drop-in after a daemon-reload, which is left to the caller.
    const Result written =
        run(QStringLiteral("mkdir -p /etc/systemd/system/%1.d && printf '%2' > "
                           "/etc/systemd/system/%1.d/backend.conf")
                .arg(unit, "[Service]\\nEnvironment=DRAVIK_BACKEND_URL=https://127.0.0.1:8443 "
                           "DRAVIK_BACKEND_CA=" +
                               inside(buildFolder + "/dev/ca.crt") + "\\n"));
    if (written.code != 0)
        error = QString::fromLocal8Bit(written.err);
    return written.code == 0;
}

void Container::shutDown()
{
    // Groups made by a boot() whose nspawn is not running are left to the next create() or to the
    // destructor of m_groups.
    if (m_nspawn.state() == QProcess::NotRunning)
        return;
    // Goes from gentle to hard: poweroff from inside with 30 s to finish, then SIGTERM with 10 s,
    // then SIGKILL. --no-block lets systemctl return without waiting for the shutdown that would
    // end it too.
    if (m_leader != 0)
        run("systemctl poweroff --no-block", 10000);
    if (!m_nspawn.waitForFinished(30000)) {
        // nspawn turns SIGTERM into an orderly shutdown; SIGKILL takes its namespaces with it.
        m_nspawn.terminate();
        if (!m_nspawn.waitForFinished(10000)) {
            m_nspawn.kill();
            m_nspawn.waitForFinished(10000);
        }
    }
    m_leader = 0;
    // Comes last because it kills whatever is still in the groups, which would cut an orderly
    // shutdown short.
    m_groups.remove();
}

Result Container::runOn(const QStringList& namespaces, const QString& program, const QStringList& arguments,
                        int timeoutMs) const
{
    QProcess process;
    process.start("nsenter", QStringList{"-t", QString::number(m_leader)} + namespaces +
                                 QStringList{"--", program} + arguments);
    Result result;
    // After a timeout `code` keeps its initial -1, the same value as for a crash, so a caller that
    // tests for 0 covers both.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = "timed out: " + arguments.join(' ').toUtf8();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QByteArray Container::unitProperty(const QString& unit, const QString& property) const
{
    // The exit code is dropped: a failed call and an empty property both give an empty array.
    return run(QStringLiteral("systemctl show --value --property=%1 %2").arg(property, unit)).out.trimmed();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is looked at before the deadline, so it is tried at least once even with a
    // timeout of 0, and once more after the last pause.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(250);
    }
    return true;
}

} // namespace systemdtest
