#pragma once

#include <QString>

// Writes the credential block that the daemon reads at start-up: the name is the machine's
// "DravikSharedMemory", or the test mapping that DRAVIK_TEST_CREDENTIAL_MAPPING names.
namespace CredentialWriter {

QString mappingName();

// `password` in clear text; the block carries its Base64 form. False with `error` on failure.
bool write(const QString& mappingName, const QString& userId, const QString& clientId,
           const QString& password, QString& error);

} // namespace CredentialWriter
