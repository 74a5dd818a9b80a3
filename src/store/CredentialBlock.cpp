/*
 * Converts credentials between their in-memory form and the NUL-padded UTF-16LE text at the start
 * of a shared-memory mapping. On the writing side, writeStartupCredentials builds the complete
 * block in a local array and only then opens the mapping and copies it in. On the reading side,
 * takeCredentials copies the area out, cuts the text at its first NUL, parses it and clears the
 * mapping if a password was found. The startup block carries raw values, which is what the parser
 * expects, while buildCredentialBlock percent-encodes them.
 */
#include "store/CredentialBlock.h"

#include "log/Logger.h"
#include "platform/EnvironmentSettings.h"
#include "platform/SharedMapping.h"
#include "store/KeyValueTextBuilder.h"

#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <utility>

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const char* const kCredentialMappingName = "DravikSharedMemory";

namespace {
const char* const kNotCleared = "DvDaemon::init: could not clear the password in shared memory. ERROR CODE: ";

// Fills the area with NUL and puts `text` at its start; false (the area left all NUL) when the text
// and its terminating NUL do not fit.
bool placeText(const QString& text, char16_t* buffer)
{
    // Filling first covers both outcomes: the units after a short text are NUL, and a refused text
    // leaves no remains of earlier contents.
    std::fill(buffer, buffer + CREDENTIAL_BLOCK_CHARS, char16_t(0));
    // One unit is kept for the terminating NUL, so 2047 characters fit and 2048 do not.
    if (text.size() >= CREDENTIAL_BLOCK_CHARS)
        return false;
    // Each unit is stored little-endian whatever the byte order of the machine;
    // credentialBlockText converts it back.
    for (int i = 0; i < text.size(); ++i)
        buffer[i] = qToLittleEndian(char16_t(text.at(i).unicode()));
    return true;
}
} // namespace

QString credentialMappingName()
{
    return platform::settingIsSet(platform::Setting::TestCredentialMapping)
               ? platform::settingValue(platform::Setting::TestCredentialMapping)
               : QLatin1String(kCredentialMappingName);
}

Credentials parseCredentialBlock(const QString& text)
{
    Credentials credentials;
    const QStringList entries = text.split(QLatin1Char('#'), Qt::KeepEmptyParts);
    // For "PASSWORD,cHc=#CLIENT,7#USER,u1#" the split gives three pairs and an empty last entry,
    // which has one part and ends the loop. A value with a comma makes three parts and ends it
    // too, with the fields read so far kept. Unknown keys are skipped, and a repeated key
    // overwrites the earlier value.
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (parts.size() != 2)
            break;
        const QString& key = parts.at(0);
        if (key == QLatin1String("PASSWORD"))
            credentials.password = parts.at(1);
        else if (key == QLatin1String("CLIENT"))
            credentials.clientId = parts.at(1);
        else if (key == QLatin1String("USER"))
            credentials.userId = parts.at(1);
    }
    return credentials;
}

QString credentialBlockText(const char16_t* area, int units)
{
    QString text;
    for (int i = 0; i < units; ++i) {
        const char16_t unit = qFromLittleEndian(area[i]);
        if (unit == 0)
            break;
        text += QChar(unit);
    }
    return text;
}

bool buildCredentialBlock(const QString& password, const QString& clientId, const QString& userId,
                          char16_t* buffer)
{
    // The builder percent-encodes values, so a Base64 "cHc=" becomes "cHc%3D".
    // parseCredentialBlock does not decode that, which is why the startup block is built
    // separately.
    KeyValueTextBuilder builder;
    builder.add(QStringLiteral("PASSWORD"), password);
    builder.add(QStringLiteral("CLIENT"), clientId);
    builder.add(QStringLiteral("USER"), userId);
    return placeText(builder.text(), buffer);
}

bool buildStartupCredentialBlock(const Credentials& credentials, char16_t* buffer, QString& error)
{
    // Cleared before the values are checked, so that the early return for a separator also leaves
    // an all-NUL buffer.
    std::fill(buffer, buffer + CREDENTIAL_BLOCK_CHARS, char16_t(0));
    const std::array<std::pair<const char*, const QString*>, 3> entries{{
        {"PASSWORD", &credentials.password},
        {"CLIENT", &credentials.clientId},
        {"USER", &credentials.userId},
    }};
    QString text;
    for (const auto& entry : entries) {
        // The reader splits at these and takes the rest as it stands: such a value cannot be carried.
        if (entry.second->contains(QLatin1Char('#')) || entry.second->contains(QLatin1Char(','))) {
            error = QStringLiteral("the value of %1 holds '#' or ','").arg(QLatin1String(entry.first));
            return false;
        }
        text += QLatin1String(entry.first) + QLatin1Char(',') + *entry.second + QLatin1Char('#');
    }
    if (!placeText(text, buffer)) {
        error = QStringLiteral("the credentials do not fit into the credential block");
        return false;
    }
    return true;
}

bool writeStartupCredentials(const QString& mappingName, const Credentials& credentials, QString& error)
{
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> block{};
    // On failure the block is all NUL already and the mapping has not been touched.
    if (!buildStartupCredentialBlock(credentials, block.data(), error))
        return false;
    platform::MappingHandle mapping;
    platform::Error mappingError;
    // The write runs only if the mapping was opened, so mappingError describes whichever of the
    // two steps failed.
    const bool written =
        platform::openNamedMapping(mappingName, CREDENTIAL_MAPPING_CHARS, mapping, mappingError) &&
        platform::writeToMapping(mapping, block.data(), CREDENTIAL_BLOCK_CHARS, mappingError);
    block.fill(0);
    if (!written)
        error = QStringLiteral("cannot write the credential block ") + mappingName + QStringLiteral(": ") +
                mappingError.text;
    return written;
}

Credentials takeCredentials(platform::MappingHandle& mapping)
{
    // Starts as NUL because the result of the read is not checked: an area left unfilled gives an
    // empty text and so empty credentials.
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> area{};
    platform::readFromMapping(mapping, area.data(), CREDENTIAL_BLOCK_CHARS);
    const Credentials credentials =
        parseCredentialBlock(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS));
    area.fill(0);
    platform::Error error;
    // Without a password the mapping is left as it is. A failed clear is only logged; the
    // credentials already read are still returned.
    if (!credentials.password.isEmpty() && !platform::clearMapping(mapping, CREDENTIAL_BLOCK_CHARS, error))
        logError(QLatin1String(kNotCleared) + QString::number(error.code));
    return credentials;
}
