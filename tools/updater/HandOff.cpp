/*
 * Carries a user's session from an inherited shared-memory descriptor to the block that the
 * service reads at start-up. take() finds the descriptor through the environment, copies and
 * parses the block and removes the percent-encoding once; writeServiceBlock() later passes the
 * plain values on.
 */
#include "HandOff.h"

#include "platform/SharedMapping.h"
#include "store/CredentialBlock.h"

#include <QByteArray>
#include <QFile>

#include <array>

namespace {
const char* const kHandleVariable = "DRAVIKDH";
const char* const kInstallerVariable = "DRAVIKIST";

// "%2F" becomes "/" and "%3D" becomes "=". A "+", which Base64 also uses, stays as it is.
QString decoded(const QString& value)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value.toUtf8()));
}
} // namespace

bool HandOff::take(HandOff& handOff, QString& error)
{
    handOff.installerPath = qEnvironmentVariable(kInstallerVariable);
    const QByteArray handle = qgetenv(kHandleVariable);
    bool numeric = false;
    const int descriptor = handle.toInt(&numeric);
    // An unset handle variable gives an empty array, which is not numeric, so it is refused like
    // "abc". Descriptor 0 is accepted.
    if (handOff.installerPath.isEmpty() || !numeric || descriptor < 0) {
        error = QStringLiteral("DRAVIKIST and DRAVIKDH must name the installer and the inherited descriptor");
        return false;
    }
    platform::MappingHandle mapping(descriptor);
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> area{};
    if (!platform::readFromMapping(mapping, area.data(), CREDENTIAL_BLOCK_CHARS)) {
        error =
            QStringLiteral("cannot read the credential block of descriptor ") + QString::number(descriptor);
        return false;
    }
    // The block has been copied into `area`, so the descriptor is no longer needed.
    mapping.close();
    // The service writes the values percent-encoded; it reads them back as they stand.
    const Credentials credentials =
        parseCredentialBlock(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS));
    area.fill(0);
    // Empty fields are not an error here: take() still returns true, and hasSession() tells
    // whether all three values are there.
    handOff.userId = decoded(credentials.userId);
    handOff.clientId = decoded(credentials.clientId);
    handOff.password = decoded(credentials.password);
    return true;
}

bool HandOff::writeServiceBlock(const QString& mappingName, QString& error) const
{
    Credentials credentials;
    credentials.password = password;
    credentials.clientId = clientId;
    credentials.userId = userId;
    return writeStartupCredentials(mappingName, credentials, error);
}
