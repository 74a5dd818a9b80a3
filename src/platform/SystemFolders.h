#pragma once

#include "platform/EnvironmentSettings.h"

#include <QString>

namespace platform {

// The account's application data folder (per user): $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share. A system service has neither (systemd gives a unit without User= no
// HOME): its own machine-wide data folder (commonAppDataFolder) then stands in, so that per-user
// data lies beside the common data and nothing under /home or /root is needed. False when no
// folder can be determined; `path` then holds whatever the query produced (usually empty).
bool roamingAppDataFolder(QString& path);
bool roamingAppDataFolder(QString& path, const EnvironmentLookup& environment);

// The machine-wide application data folder: $DRAVIK_COMMON_APPDATA when set, else /var/lib.
bool commonAppDataFolder(QString& path);
bool commonAppDataFolder(QString& path, const EnvironmentLookup& environment);

// The folder where a service run by the system's service manager keeps its state ($STATE_DIRECTORY
// of systemd, first entry), empty when the service manager gave none.
QString serviceStateFolder(const EnvironmentLookup& environment);
QString serviceStateFolder();

} // namespace platform
