#pragma once

#include <QString>

namespace platform {

// The product's per-user settings store: QSettings in the native format, user scope, organisation
// "Dravik" (the registry key HKCU\Software\Dravik on Windows, $XDG_CONFIG_HOME/Dravik.conf here).
enum class SettingRead
{
    Ok,
    OpenFailed, // the store cannot be opened; `errorCode` says why
    ReadFailed  // the store opened, the value is absent, unreadable or too long; `errorCode` says why
};

// Reads the store's default value (key "Default").
SettingRead readProductDefaultValue(QString& value, int& errorCode);

} // namespace platform
