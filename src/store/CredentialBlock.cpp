#include "store/CredentialBlock.h"

#include "log/Logger.h"
#include "platform/EnvironmentSettings.h"
#include "platform/SharedMapping.h"
#include "store/KeyValueTextBuilder.h"

#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <array>

const char* const kCredentialMappingName = "DravikSharedMemory";

namespace {
const char* const kNotCleared = "DvDaemon::init: could not clear the password in shared memory. ERROR CODE: ";
}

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
    KeyValueTextBuilder builder;
    builder.add(QStringLiteral("PASSWORD"), password);
    builder.add(QStringLiteral("CLIENT"), clientId);
    builder.add(QStringLiteral("USER"), userId);
    const QString text = builder.text();

    std::fill(buffer, buffer + CREDENTIAL_BLOCK_CHARS, char16_t(0));
    if (text.size() >= CREDENTIAL_BLOCK_CHARS)
        return false;
    for (int i = 0; i < text.size(); ++i)
        buffer[i] = qToLittleEndian(char16_t(text.at(i).unicode()));
    return true;
}

Credentials takeCredentials(platform::MappingHandle& mapping)
{
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> area{};
    platform::readFromMapping(mapping, area.data(), CREDENTIAL_BLOCK_CHARS);
    const Credentials credentials =
        parseCredentialBlock(credentialBlockText(area.data(), CREDENTIAL_BLOCK_CHARS));
    area.fill(0);
    platform::Error error;
    if (!credentials.password.isEmpty() && !platform::clearMapping(mapping, CREDENTIAL_BLOCK_CHARS, error))
        logError(QLatin1String(kNotCleared) + QString::number(error.code));
    return credentials;
}
