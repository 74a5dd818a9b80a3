#pragma once

#include "platform/Error.h"

#include <QString>

// The text of the service's systemd unit: how systemd starts, supervises and confines the service.
class SystemdUnit
{
public:
    struct Settings
    {
        QString executablePath; // absolute
        QString description;    // one line
        QString user;           // empty: root
        QString documentation;  // a URI
    };

    // The unit text; false (and `error`) when a setting cannot be written into a unit.
    static bool text(const Settings& settings, QString& text, platform::Error& error);

    // The folder that the product's updater writes a new version into: the executable's folder,
    // unless that is a folder of the operating system itself (then updates come from the package
    // manager and no folder of the system is opened for writing). Empty when none.
    static QString updateFolder(const QString& executablePath);

    // A path as one word of a unit setting: quoted, with "%" doubled so that it is not read as a
    // specifier. False for paths that systemd cannot take at all (quotes, backslashes, control
    // characters).
    static bool quotedPath(const QString& path, QString& word);
};
