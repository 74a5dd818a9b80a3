// systemd's file descriptor store: a memfd, sealed against any change, sent with FDSTORE=1 under a
// name; systemd hands the store's descriptors to the next start of the service (LISTEN_FDS,
// LISTEN_FDNAMES). The unit needs FileDescriptorStoreMax= for it.
#include "platform/DescriptorStore.h"

#include "platform/EnvironmentSettings.h"

#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace platform {
namespace DescriptorStore {

namespace {
// The most that is read back from a kept file.
const qint64 kMostBytes = 64 * 1024;

// The descriptors this run was started with, by name, read once: sd_listen_fds_with_names() takes
// them out of the environment.
QHash<QString, int>& handedOver()
{
    static QHash<QString, int> descriptors = [] {
        QHash<QString, int> found;
        char** names = nullptr;
        const int count = sd_listen_fds_with_names(1, &names);
        for (int i = 0; i < count; ++i) {
            const int descriptor = SD_LISTEN_FDS_START + i;
            const QString name = names && names[i] ? QString::fromUtf8(names[i]) : QString();
            if (found.contains(name))
                ::close(descriptor);
            else
                found.insert(name, descriptor);
        }
        if (names) {
            for (int i = 0; i < count; ++i)
                free(names[i]);
            free(names);
        }
        return found;
    }();
    return descriptors;
}

bool fail(const char* what, Error& error)
{
    const Error system = Error::last();
    error = Error{system.code, QLatin1String(what) + QStringLiteral(": ") + system.text};
    return false;
}
} // namespace

// systemd started this process as a unit: it set the run's invocation ID besides the notification
// socket. A notification socket alone may be another manager's (systemd-nspawn gives its payload
// one), which keeps no descriptors for this process.
bool available()
{
    return settingIsSet(Setting::NotifySocket) && settingIsSet(Setting::InvocationId);
}

bool put(const QString& name, const QByteArray& bytes, Error& error)
{
    if (!available()) {
        error = Error::message(QStringLiteral("no service manager keeps descriptors for this process"));
        return false;
    }
    const int descriptor = ::memfd_create("dravik-store", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0)
        return fail("memfd_create", error);
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(descriptor, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(descriptor);
            return fail("write", error);
        }
        written += n;
    }
    if (::fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(descriptor);
        return fail("F_ADD_SEALS", error);
    }
    remove(name);
    const QByteArray state = "FDSTORE=1\nFDNAME=" + name.toUtf8();
    const int sent = sd_pid_notify_with_fds(0, 0, state.constData(), &descriptor, 1);
    ::close(descriptor);
    if (sent <= 0) {
        const Error system = Error::fromCode(-sent);
        error = Error{system.code, QStringLiteral("sd_pid_notify_with_fds: ") + system.text};
        return false;
    }
    return true;
}

void remove(const QString& name)
{
    const QByteArray state = "FDSTOREREMOVE=1\nFDNAME=" + name.toUtf8();
    sd_notify(0, state.constData());
}

bool take(const QString& name, QByteArray& bytes)
{
    QHash<QString, int>& descriptors = handedOver();
    const auto found = descriptors.constFind(name);
    if (found == descriptors.constEnd())
        return false;
    const int descriptor = found.value();
    descriptors.remove(name);
    QByteArray read(int(kMostBytes), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::pread(descriptor, read.data() + total, size_t(kMostBytes - total), total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
        if (total >= kMostBytes)
            break;
    }
    ::close(descriptor);
    read.resize(int(total));
    bytes = read;
    return total > 0;
}

} // namespace DescriptorStore
} // namespace platform
