/*
 * Reads a file's identity, size and times with one stat call, following symbolic links; when that
 * fails, the stamp is returned as constructed.
 */
#include "platform/FileStamp.h"

#include <QFile>

#include <sys/stat.h>

namespace platform {

namespace {
qint64 nanoseconds(const struct timespec& time)
{
    // For example, 2 s and 5 ns give 2000000005.
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}
} // namespace

FileStamp fileStamp(const QString& path)
{
    FileStamp stamp;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    stamp.modifiedNs = nanoseconds(info.st_mtim);
    stamp.changedNs = nanoseconds(info.st_ctim);
    return stamp;
}

} // namespace platform
