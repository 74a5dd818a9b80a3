#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

// What one look at a file's entry tells of it, without opening it: enough to see that it is still
// the same file with the same bytes as when last looked at. Any write, truncation, replacement
// (a new file under the name) or removal changes it.
struct FileStamp
{
    bool exists = false;
    // The file itself, not its name.
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0; // the entry's own change time: also moves when the modification time is set back

    bool operator==(const FileStamp& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// One system call; a file that cannot be looked at is reported as not existing.
FileStamp fileStamp(const QString& path);

} // namespace platform
