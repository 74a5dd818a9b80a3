#pragma once

#include <QString>

// What the service hands the updater: the installer's path in DRAVIKIST, and in DRAVIKDH the number
// of an inherited shared-memory descriptor that holds the user's credential block.
struct HandOff
{
    QString installerPath;
    // The block's values as the service reads them at start-up: IDs in decimal, the password in Base64.
    QString userId;
    QString clientId;
    QString password;

    // Reads both variables and the block, and closes the descriptor. False with `error` when a
    // variable is missing or the descriptor cannot be read.
    static bool take(HandOff& handOff, QString& error);

    bool hasSession() const { return !userId.isEmpty() && !clientId.isEmpty() && !password.isEmpty(); }

    // Writes the session into the named credential block that the service reads when it starts, so
    // that the new version has the user's session at once and brings the tunnel back (the store's
    // writer of that block: values as the service takes them, no percent-encoding).
    bool writeServiceBlock(const QString& mappingName, QString& error) const;
};
