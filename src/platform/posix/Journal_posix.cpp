#include "platform/Journal.h"

#include "platform/EnvironmentSettings.h"

#include <QList>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
bool parseIdentity(const QByteArray& text, unsigned long long* device, unsigned long long* inode)
{
    const QList<QByteArray> parts = text.trimmed().split(':');
    if (parts.size() != 2)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    *device = parts.at(0).toULongLong(&deviceOk);
    *inode = parts.at(1).toULongLong(&inodeOk);
    return deviceOk && inodeOk;
}
} // namespace

bool streamIdentity(int descriptor, QByteArray& identity)
{
    struct stat info
    {};
    if (::fstat(descriptor, &info) != 0)
        return false;
    identity = QByteArray::number(static_cast<unsigned long long>(info.st_dev)) + ':' +
               QByteArray::number(static_cast<unsigned long long>(info.st_ino));
    return true;
}

bool standardOutputIsJournal()
{
    unsigned long long wantedDevice = 0;
    unsigned long long wantedInode = 0;
    if (!parseIdentity(settingValue(Setting::JournalStream).toLatin1(), &wantedDevice, &wantedInode))
        return false;
    QByteArray identity;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return streamIdentity(STDOUT_FILENO, identity) && parseIdentity(identity, &device, &inode) &&
           device == wantedDevice && inode == wantedInode;
}

} // namespace platform
