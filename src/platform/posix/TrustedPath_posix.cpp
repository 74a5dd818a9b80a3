/*
 * Decides whether a path can be relied on, by where it lies and by who could change it or a folder
 * above it. The path is judged first as written and then, if symbolic links lead elsewhere, once
 * more in its resolved form; both have to pass. Parts that do not exist yet are accepted, so a
 * file can be checked before it is created. The first failed check ends the work and puts its
 * explanation into `reason`.
 */
#include "platform/TrustedPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace platform {

namespace {
// /opt/app gives /opt, and /opt gives the root, so repeated calls always end at "/".
QString parentOf(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool liesIn(const QString& path, const QString& folder)
{
    const QString clean = QDir::cleanPath(folder);
    // The slash keeps /tmpfiles from counting as inside /tmp. The root already ends in one, and a
    // second would match nothing.
    return path == clean || path.startsWith(clean == QLatin1String("/") ? clean : clean + QLatin1Char('/'));
}

// `path` and the folders above it, up to the root or to the trusted ancestor (not included). A
// symbolic link counts by its owner only: its own mode means nothing, and where it points is checked
// through the resolved path.
bool checkChain(const QString& path, const TrustedPathRules& rules, QString& reason)
{
    const QString stop = rules.trustedAncestor.isEmpty() ? QString() : QDir::cleanPath(rules.trustedAncestor);
    QString entry = path;
    for (;;) {
        if (!stop.isEmpty() && entry == stop)
            return true;
        struct stat info = {};
        // lstat looks at the link itself, where stat would report its target. A missing entry is
        // passed over and the walk goes on with its parent.
        if (::lstat(QFile::encodeName(entry).constData(), &info) != 0) {
            // Saved at once, because building the message may change errno.
            const int error = errno;
            if (error != ENOENT) {
                reason = entry + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
                return false;
            }
        } else if (info.st_uid != rules.owner) {
            reason = entry +
                     QStringLiteral(" belongs to user %1, not to user %2").arg(info.st_uid).arg(rules.owner);
            // Group or world write permission is enough to refuse: mode 0775 has the group bit 020
            // and fails, 0755 passes. A sticky folder such as 1777 fails too.
            return false;
        } else if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            reason = entry + QStringLiteral(" is writable by others than its owner (mode %1)")
                                 .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
            return false;
        }
        if (entry == QLatin1String("/"))
            return true;
        entry = parentOf(entry);
    }
}

bool checkPlace(const QString& path, const TrustedPathRules& rules, QString& reason)
{
    for (const QString& folder : rules.forbiddenFolders) {
        if (liesIn(path, folder)) {
            reason = path + QStringLiteral(" lies in ") + QDir::cleanPath(folder);
            return false;
        }
    }
    return true;
}
} // namespace

bool isTrustedPath(const QString& path, const TrustedPathRules& rules, QString& reason)
{
    if (!QDir::isAbsolutePath(path)) {
        reason = path + QStringLiteral(" is not an absolute path");
        return false;
    }
    const QString written = QDir::cleanPath(path);
    if (!checkPlace(written, rules, reason) || !checkChain(written, rules, reason))
        return false;
    // The same path with every symbolic link resolved; entries that do not exist keep their names.
    QString existing = written;
    QString missing;
    // Moves missing names from the end of the path into `missing`, since canonicalFilePath()
    // returns an empty string for a path that does not exist. If only /opt/app exists,
    // /opt/app/new/file splits into /opt/app and /new/file; should /opt/app link to /srv/app, the
    // resolved path is /srv/app/new/file.
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        // exists() follows links and is false for a dangling one, which would otherwise be taken
        // for a name that is still free.
        if (QFileInfo(existing).isSymLink()) {
            reason = existing + QStringLiteral(" is a symbolic link to nothing");
            return false;
        }
        missing = existing.mid(existing.lastIndexOf(QLatin1Char('/'))) + missing;
        existing = parentOf(existing);
    }
    const QString resolved = QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + missing);
    return resolved == written ||
           (checkPlace(resolved, rules, reason) && checkChain(resolved, rules, reason));
}

} // namespace platform
