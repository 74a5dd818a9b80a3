#include "platform/SharedMapping.h"

#include "log/Logger.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {
const char* const kWriteFailed =
    "SilentUpdater::on_installerAvailable Could not write message to shared memory. ERROR CODE:";
const char* const kUnnamedMappingName = "DravikCredentials";
const char* const kForeignObject =
    "SharedMapping::openNamedMapping: %1 (owner %2, mode %3) is not private to this service; "
    "replacing it with a new one.";
constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;
constexpr int kOpenAttempts = 3;

// A named object may only be trusted when nobody else could have planted or read it: a regular
// object of root or of this process's user, readable and writable by its owner alone.
bool privateObject(const struct stat& info)
{
    return S_ISREG(info.st_mode) && (info.st_uid == 0 || info.st_uid == ::geteuid()) &&
           (info.st_mode & 07777) == kPrivateMode;
}

// "DravikSharedMemory" lives as the shared memory object "/DravikSharedMemory".
QByteArray objectName(const QString& name)
{
    const QByteArray local = name.toLocal8Bit();
    return local.startsWith('/') ? local : QByteArray("/") + local;
}

bool readAll(int fd, char* destination, size_t bytes)
{
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd, destination + done, bytes - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char* source, size_t bytes)
{
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pwrite(fd, source + done, bytes - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
} // namespace

MappingHandle& MappingHandle::operator=(MappingHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_native = other.release();
    }
    return *this;
}

qintptr MappingHandle::release()
{
    const qintptr native = m_native;
    m_native = -1;
    return native;
}

void MappingHandle::close()
{
    if (m_native != -1)
        ::close(int(m_native));
    m_native = -1;
}

bool openNamedMapping(const QString& name, int units, MappingHandle& handle, Error& error)
{
    const QByteArray path = objectName(name);
    const off_t bytes = off_t(units) * 2;
    // Create it exclusively so that only the creator sizes it; otherwise open what exists when it is
    // private, and replace it when it is not. Someone may remove or plant the object in between,
    // hence further rounds.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = ::shm_open(path.constData(), O_RDWR | O_CREAT | O_EXCL, kPrivateMode);
        if (fd >= 0) {
            if (::fchmod(fd, kPrivateMode) != 0 || ::ftruncate(fd, bytes) != 0) {
                error = Error::last();
                ::close(fd);
                ::shm_unlink(path.constData());
                return false;
            }
            handle = MappingHandle(fd);
            return true;
        }
        if (errno != EEXIST) {
            error = Error::last();
            return false;
        }
        fd = ::shm_open(path.constData(), O_RDWR | O_NOFOLLOW, 0);
        if (fd < 0) {
            if (errno != ENOENT) {
                error = Error::last();
                return false;
            }
            continue;
        }
        struct stat info;
        if (::fstat(fd, &info) != 0) {
            error = Error::last();
            ::close(fd);
            return false;
        }
        if (privateObject(info)) {
            handle = MappingHandle(fd);
            return true;
        }
        ::close(fd);
        logError(QString::fromLatin1(kForeignObject)
                     .arg(QString::fromLocal8Bit(path))
                     .arg(info.st_uid)
                     .arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0')));
        if (::shm_unlink(path.constData()) != 0 && errno != ENOENT) {
            error = Error::last();
            return false;
        }
    }
    // Each round found the name taken and then gone or replaced by someone else.
    error = Error::fromCode(EEXIST);
    return false;
}

bool createUnnamedMapping(int units, MappingHandle& handle, Error& error)
{
    const int fd = ::memfd_create(kUnnamedMappingName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = Error::last();
        return false;
    }
    MappingHandle created(fd);
    // The size is sealed so that the process we hand it to cannot shrink it under our feet.
    if (::ftruncate(fd, off_t(units) * 2) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        error = Error::last();
        return false;
    }
    handle = std::move(created);
    return true;
}

bool readFromMapping(MappingHandle& handle, char16_t* destination, int units)
{
    const size_t bytes = size_t(units) * 2;
    struct stat info;
    std::vector<char> copy(bytes);
    // Read with pread rather than through a view: a mapping that another process shrinks would
    // kill us with SIGBUS on access, while a read just comes up short.
    if (!handle.isValid() || ::fstat(int(handle.native()), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < off_t(bytes) || !readAll(int(handle.native()), copy.data(), bytes)) {
        handle.close();
        return false;
    }
    std::memcpy(destination, copy.data(), bytes);
    return true;
}

bool writeToMapping(MappingHandle& handle, const char16_t* source, int units, Error& error)
{
    const size_t bytes = size_t(units) * 2;
    struct stat info;
    if (!handle.isValid()) {
        error = Error::fromCode(EBADF);
    } else if (::fstat(int(handle.native()), &info) != 0) {
        error = Error::last();
    } else if (info.st_size < off_t(bytes)) {
        error = Error::fromCode(EFBIG);
    } else if (!writeAll(int(handle.native()), reinterpret_cast<const char*>(source), bytes)) {
        error = Error::last();
    } else {
        return true;
    }
    handle.close();
    logError(QLatin1String(kWriteFailed) + QString::number(error.code));
    return false;
}

bool duplicateInheritableHandle(const MappingHandle& handle, MappingHandle& duplicate, Error& error)
{
    if (!handle.isValid()) {
        error = Error::fromCode(EBADF);
        return false;
    }
    // F_DUPFD leaves close-on-exec off, so the child started next inherits the descriptor.
    const int fd = ::fcntl(int(handle.native()), F_DUPFD, 3);
    if (fd < 0) {
        error = Error::last();
        return false;
    }
    duplicate = MappingHandle(fd);
    return true;
}

bool clearMapping(MappingHandle& handle, int units, Error& error)
{
    if (!handle.isValid()) {
        error = Error::fromCode(EBADF);
        return false;
    }
    const std::vector<char> zeros(size_t(units) * 2, 0);
    if (!writeAll(int(handle.native()), zeros.data(), zeros.size())) {
        error = Error::last();
        return false;
    }
    return true;
}

bool removeNamedMapping(const QString& name)
{
    return ::shm_unlink(objectName(name).constData()) == 0;
}

} // namespace platform
