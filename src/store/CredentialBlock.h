#pragma once

#include <QString>

namespace platform {
class MappingHandle;
}

// The credential block: the user's identity and password as "KEY,value#" text in UTF-16LE units at
// the start of a shared-memory mapping.

// Size of a credential mapping in UTF-16 units (8058 bytes).
constexpr int CREDENTIAL_MAPPING_CHARS = 4029;
// The area at the start of the mapping that is read or written, in UTF-16 units (4096 bytes).
constexpr int CREDENTIAL_BLOCK_CHARS = 2048;

// The name of the mapping that another program of the product fills before the service starts.
extern const char* const kCredentialMappingName;

// The mapping that the service reads and dvctl writes: kCredentialMappingName, or the test mapping
// that the test-only setting DRAVIK_TEST_CREDENTIAL_MAPPING names.
QString credentialMappingName();

struct Credentials
{
    QString password; // Base64 of the password's UTF-8 bytes, as written in the block
    QString clientId;
    QString userId;
};

// Reads entries from the start; the first entry that is not exactly "key,value" ends the reading.
// Values are taken as they stand. Absent values are empty.
Credentials parseCredentialBlock(const QString& text);

// The text of an area of `units` UTF-16LE units: up to the first NUL, or all units without one.
QString credentialBlockText(const char16_t* area, int units);

// Writes the entries PASSWORD, CLIENT, USER (in that order) into `buffer` of CREDENTIAL_BLOCK_CHARS
// units and fills the rest with NUL. When the text and a terminating NUL do not fit, the buffer is
// filled with NUL only (an empty block, never a cut-off password) and false is returned.
bool buildCredentialBlock(const QString& password, const QString& clientId, const QString& userId,
                          char16_t* buffer);

// The block that the service reads when it starts, written into `buffer` of CREDENTIAL_BLOCK_CHARS
// units: the entries PASSWORD, CLIENT, USER with their values as they stand (the reader takes them
// so: no percent-encoding), then NUL up to the end. `credentials.password` is the Base64 form. A value
// holding one of the separators "#" or ",", or a text that does not fit with its NUL, leaves the
// buffer all NUL and returns false with `error`.
bool buildStartupCredentialBlock(const Credentials& credentials, char16_t* buffer, QString& error);

// Writes that block into the named mapping `mappingName` (created, or made anew when it is not a
// private object of this user; see platform/SharedMapping.h). The one writer of the block that the
// service reads at start: dvctl and the updater both use it. False with `error` on failure.
bool writeStartupCredentials(const QString& mappingName, const Credentials& credentials, QString& error);

// Reads the block at the start of the mapping and parses it. Once a password has been read, the
// area is cleared so that the password does not stay in shared memory; a failure to clear is logged
// at ERROR. An unreadable mapping yields empty credentials (and its handle is closed).
Credentials takeCredentials(platform::MappingHandle& mapping);
