#pragma once

#include <QString>

namespace platform {

// The account's roaming application data folder (per user). False when it cannot be determined;
// `path` then holds whatever the query produced (usually empty).
bool roamingAppDataFolder(QString& path);

// The machine-wide application data folder.
bool commonAppDataFolder(QString& path);

} // namespace platform
