#include "CredentialWriter.h"

#include "platform/SharedMapping.h"
#include "store/CredentialBlock.h"

#include <array>

namespace CredentialWriter {

bool write(const QString& mappingName, const QString& userId, const QString& clientId,
           const QString& password, QString& error)
{
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> block{};
    const QString encoded = QString::fromLatin1(password.toUtf8().toBase64());
    if (!buildCredentialBlock(encoded, clientId, userId, block.data())) {
        error = QStringLiteral("the credentials do not fit into the block");
        return false;
    }
    platform::MappingHandle mapping;
    platform::Error mappingError;
    const bool written =
        platform::openNamedMapping(mappingName, CREDENTIAL_MAPPING_CHARS, mapping, mappingError) &&
        platform::writeToMapping(mapping, block.data(), CREDENTIAL_BLOCK_CHARS, mappingError);
    block.fill(0);
    if (!written)
        error = QStringLiteral("cannot write the shared memory ") + mappingName;
    return written;
}

} // namespace CredentialWriter
