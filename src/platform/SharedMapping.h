#pragma once

#include "platform/Error.h"

#include <QString>
#include <QtGlobal>

namespace platform {

// An owned handle of a shared-memory mapping (a file descriptor on POSIX), closed on destruction.
class MappingHandle
{
public:
    MappingHandle() = default;
    explicit MappingHandle(qintptr native) : m_native(native) {}
    MappingHandle(MappingHandle&& other) noexcept : m_native(other.release()) {}
    MappingHandle& operator=(MappingHandle&& other) noexcept;
    MappingHandle(const MappingHandle&) = delete;
    MappingHandle& operator=(const MappingHandle&) = delete;
    ~MappingHandle() { close(); }

    bool isValid() const { return m_native != -1; }
    qintptr native() const { return m_native; }
    // Gives up ownership without closing.
    qintptr release();
    void close();

private:
    qintptr m_native = -1;
};

// Creates the named mapping of `units` UTF-16 units (readable and writable by the owner only), or
// opens it when it exists; the size matters only when it is created. An existing mapping is opened
// only when it is private: a regular object owned by root or by this process's user, mode 0600.
// Anything else is removed with an ERROR line and created anew.
bool openNamedMapping(const QString& name, int units, MappingHandle& handle, Error& error);

// An anonymous mapping of `units` UTF-16 units whose size cannot change once created.
bool createUnnamedMapping(int units, MappingHandle& handle, Error& error);

// Copies the first `units` units of the mapping to `destination`. When they cannot be read (the
// mapping is smaller, or the handle is unusable) the handle is closed, nothing is copied and false
// is returned.
bool readFromMapping(MappingHandle& handle, char16_t* destination, int units);

// Copies `units` units from `source` to the start of the mapping. On failure the handle is closed,
// an ERROR line with the error code is logged and false is returned.
bool writeToMapping(MappingHandle& handle, const char16_t* source, int units, Error& error);

// Overwrites the first `units` units of the mapping with NUL. False when they cannot be written.
bool clearMapping(MappingHandle& handle, int units, Error& error);

// A second handle of the same mapping that child processes inherit.
bool duplicateInheritableHandle(const MappingHandle& handle, MappingHandle& duplicate, Error& error);

// Removes the name of a named mapping; open handles keep the mapping alive.
bool removeNamedMapping(const QString& name);

} // namespace platform
