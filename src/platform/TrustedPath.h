#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// What a program that the service runs as root, and every folder above it, must be: owned by the
// system's administrator account, writable by nobody else, and outside the folders where ordinary
// users keep or make files. Otherwise another user could swap the program for one of their own.
struct TrustedPathRules
{
    // The account every entry must belong to (the administrator, 0 here).
    uint owner = 0;
    // Folders that no part of the path may lie in, whatever their owner.
    QStringList forbiddenFolders{QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/home")};
    // Folders from here upwards are taken as they are (tests build their folders below one); empty:
    // every folder up to the root is checked.
    QString trustedAncestor;
};

// Checks `path` (absolute) and every folder above it, both as written and with its symbolic links
// resolved. False when any entry breaks `rules`, with `reason` naming the entry and the rule. Entries
// that do not exist are no failure here (starting the program fails with its own error); the folders
// above them are checked all the same, so nobody else can make them.
bool isTrustedPath(const QString& path, const TrustedPathRules& rules, QString& reason);

} // namespace platform
