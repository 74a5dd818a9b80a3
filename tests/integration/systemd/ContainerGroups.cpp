/*
 * Gives a container a control group of its own in each hierarchy that systemd uses, by making and
 * deleting folders in the cgroup file systems. create() joins the mount points from
 * /proc/self/mountinfo with this process's group from /proc/self/cgroup and keeps the folders in
 * m_folders. procsFiles() derives its paths from that list; remove() kills what still runs there,
 * deletes the folders and empties the list. create() calls remove() first, so an object holds one
 * set of groups at a time.
 */
#include "ContainerGroups.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPair>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace systemdtest {
namespace {
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The hierarchies a systemd uses and where each is mounted here: "" for the unified one,
// "name=systemd" for the named one.
QList<QPair<QString, QString>> hierarchies()
{
    QList<QPair<QString, QString>> found;
    for (const QByteArray& line : contents("/proc/self/mountinfo").split('\n')) {
        // The number of fields before " - " varies, so each side is split by itself: "35 24 0:30 /
        // /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw" gives the mount point as before.at(4)
        // and the type as after.at(0).
        const int dash = line.indexOf(" - ");
        if (dash < 0)
            continue;
        const QList<QByteArray> before = line.left(dash).split(' ');
        const QList<QByteArray> after = line.mid(dash + 3).split(' ');
        if (before.size() < 5 || after.size() < 3)
            continue;
        const QString mountPoint = QString::fromLocal8Bit(before.at(4));
        if (after.at(0) == "cgroup2")
            found.append({QString(), mountPoint});
        else if (after.at(0) == "cgroup" && after.at(2).split(',').contains("name=systemd"))
            found.append({QStringLiteral("name=systemd"), mountPoint});
    }
    return found;
}

// This process's group in the hierarchy named `controllers` ("" for the unified one).
QString ownGroup(const QString& controllers)
{
    for (const QByteArray& line : contents("/proc/self/cgroup").split('\n')) {
        // In "0::/user.slice/a" the path starts at 1 + 0 + 2 = 3; cutting by offset keeps a path
        // whole that has colons itself.
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() >= 3 && QString::fromLatin1(parts.at(1)) == controllers)
            return QString::fromLocal8Bit(line.mid(parts.at(0).size() + parts.at(1).size() + 2));
    }
    return QString();
}

// The groups below `folder`, deepest first, then `folder` itself.
QStringList deepestFirst(const QString& folder)
{
    // The kernel refuses to remove a group that still has child groups, hence children before
    // parents.
    QStringList all;
    for (const QFileInfo& child : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        all += deepestFirst(child.filePath());
    all.append(folder);
    return all;
}
} // namespace

bool ContainerGroups::create(const QString& name, QString& error)
{
    remove();
    for (const auto& hierarchy : hierarchies()) {
        const QString own = ownGroup(hierarchy.first);
        if (own.isEmpty())
            continue;
        const QString folder = QDir::cleanPath(hierarchy.second + '/' + own + '/' + name);
        // A group that exists already is adopted and later removed like a new one. On failure the
        // folders made so far stay in m_folders, so remove() still finds them.
        if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST) {
            error = QStringLiteral("cannot make the control group %1: %2").arg(folder, std::strerror(errno));
            return false;
        }
        m_folders.append(folder);
    }
    if (m_folders.isEmpty()) {
        error = QStringLiteral("no control group hierarchy of systemd's is mounted here");
        return false;
    }
    return true;
}

QStringList ContainerGroups::procsFiles() const
{
    QStringList files;
    for (const QString& folder : m_folders)
        files.append(folder + "/cgroup.procs");
    return files;
}

void ContainerGroups::remove()
{
    for (const QString& folder : qAsConst(m_folders)) {
        if (!QFileInfo::exists(folder))
            continue;
        // A container that did not shut down in order may leave processes behind.
        QDeadlineTimer deadline(10000);
        for (;;) {
            // Counts for one pass over the tree: once a process was seen, no further group is
            // removed in that pass, since SIGKILL takes effect with a delay. The next pass, 100 ms
            // later, looks again.
            bool left = false;
            for (const QString& group : deepestFirst(folder)) {
                for (const QByteArray& pid : contents(group + "/cgroup.procs").split('\n')) {
                    // The empty piece after the last newline converts to 0, and kill(0) would hit
                    // the caller's own process group.
                    if (pid.toInt() > 0) {
                        ::kill(pid.toInt(), SIGKILL);
                        left = true;
                    }
                }
                if (!left)
                    ::rmdir(QFile::encodeName(group).constData());
            }
            if (!QFileInfo::exists(folder) || deadline.hasExpired())
                break;
            QThread::msleep(100);
        }
        if (QFileInfo::exists(folder))
            qWarning("the control group %s could not be removed", qPrintable(folder));
    }
    m_folders.clear();
}

} // namespace systemdtest
