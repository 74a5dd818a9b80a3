#pragma once

#include <QString>

// Writes the credential block that the daemon reads at start-up, into the mapping that
// credentialMappingName() (store/CredentialBlock.h) names, through the store's one writer of it.
namespace CredentialWriter {

// `password` in clear text; the block carries its Base64 form as it stands. False with `error` on
// failure.
bool write(const QString& mappingName, const QString& userId, const QString& clientId,
           const QString& password, QString& error);

} // namespace CredentialWriter
