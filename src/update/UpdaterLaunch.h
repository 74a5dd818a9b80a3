#pragma once

#include "platform/TrustedPath.h"

#include <QString>

// Starts the product's updater for a downloaded installer. The updater inherits a shared-memory
// descriptor holding the user's credential block; the environment variables "DRAVIKDH" (that
// descriptor's number) and "DRAVIKIST" (the installer path) tell it where to look.
class UpdaterLaunch
{
public:
    // True when the updater was started. Every failure is logged and ends the launch.
    static bool launch(const QString& installerPath);

    // The updater executable: the folder named by the product's per-user settings (key "Default"),
    // else the folder of the running executable, followed by "dravik_updater". Empty when neither
    // is known.
    static QString updaterPath();

    // What the updater and its folders must be before it is started; tests place their updaters
    // below a folder of their own.
    static void setUpdaterRules(const platform::TrustedPathRules& rules);
};
