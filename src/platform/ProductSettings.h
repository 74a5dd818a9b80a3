#pragma once

#include "platform/Error.h"

#include <QSettings>
#include <QString>

namespace platform {

// The product's per-user settings store: QSettings in the native format, user scope, organisation
// "Dravik" (the registry key HKCU\Software\Dravik on Windows, $XDG_CONFIG_HOME/Dravik.conf here).
class ProductSettings
{
public:
    ProductSettings();

    // Whether the store exists at all (a product installed without one has none).
    bool exists() const;
    // Whether the store can be opened; false with the reason when it cannot.
    bool open(Error& error);

    // Reads the store's default value (key "Default"); false with the reason when the value is
    // absent, unreadable or too long.
    bool readDefaultValue(QString& value, Error& error);

private:
    QSettings m_settings;
};

} // namespace platform
