#pragma once

#include <QString>

// The client version that the service reports to the backend: the product's version, set once in
// the build (CMake's DRAVIK_VERSION), which is also the version of its package.
const char* clientVersion();

// Whether this build installs new versions itself (polls for updates and starts the updater). A
// build for a distribution that ships updates through its own archive leaves it out.
bool silentUpdateBuilt();

// "https://" plus the build-time backend host, or $DRAVIK_BACKEND_URL when set.
QString backendBaseUrl();

// Trusts the certificates of the PEM file named by $DRAVIK_BACKEND_CA (when set) for every HTTPS call
// of the process, besides the system's. Returns false when the file is set but holds no certificate.
// (platform::logStartupSettings logs the settings that are set.)
bool applyBackendDevelopmentSettings();
