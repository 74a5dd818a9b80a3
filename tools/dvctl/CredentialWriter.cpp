/*
 * Fills a credential record and hands it to the shared writer, with the password as Base64 of its
 * UTF-8 bytes: "abc" becomes "YWJj".
 */
#include "CredentialWriter.h"

#include "store/CredentialBlock.h"

namespace CredentialWriter {

bool write(const QString& mappingName, const QString& userId, const QString& clientId,
           const QString& password, QString& error)
{
    Credentials credentials;
    credentials.password = QString::fromLatin1(password.toUtf8().toBase64());
    credentials.clientId = clientId;
    credentials.userId = userId;
    return writeStartupCredentials(mappingName, credentials, error);
}

} // namespace CredentialWriter
