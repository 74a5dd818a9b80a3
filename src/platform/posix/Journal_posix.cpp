/*
 * Recognises whether standard output is connected to the journal, and writes structured entries to
 * it. The check compares the device and inode of descriptor 1 with the pair in the journal stream
 * setting; sending is independent of that check.
 */
#include "platform/Journal.h"

#include "platform/EnvironmentSettings.h"

#include <QList>
#include <QVector>

#include <systemd/sd-journal.h>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {
// Splits "device:inode" in decimal: "8:1234" gives 8 and 1234, while "8" or "8:x" gives false. The
// outputs may have been written even then.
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
    // An unset or malformed setting ends here as "not the journal".
    if (!parseIdentity(settingValue(Setting::JournalStream).toLatin1(), &wantedDevice, &wantedInode))
        return false;
    QByteArray identity;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return streamIdentity(STDOUT_FILENO, identity) && parseIdentity(identity, &device, &inode) &&
           device == wantedDevice && inode == wantedInode;
}

bool sendJournalEntry(int priority, const QString& message, const QList<JournalField>& fields, Error& error)
{
    // "NAME=value" each; a value may hold any byte, line ends included.
    QList<QByteArray> items;
    items << "MESSAGE=" + message.toUtf8() << "PRIORITY=" + QByteArray::number(priority);
    for (const JournalField& field : fields)
        items << field.name + '=' + field.value.toUtf8();
    QVector<iovec> entry;
    // The iovecs only point into the byte arrays, so items must stay alive and unchanged until the
    // send returns.
    for (const QByteArray& item : items)
        entry.append({const_cast<char*>(item.constData()), size_t(item.size())});
    const int result = ::sd_journal_sendv(entry.constData(), entry.size());
    if (result < 0) {
        // The journal call returns its error as a negative errno value and does not set errno.
        error = Error::fromCode(-result);
        return false;
    }
    return true;
}

} // namespace platform
