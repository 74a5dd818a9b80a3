#pragma once

#include <QString>

// The client version that the service reports to the backend.
inline constexpr char kClientVersion[] = "0.0.14";

// "https://" plus the build-time backend host, or $DRAVIK_BACKEND_URL when set.
QString backendBaseUrl();

// Trusts the certificates of the PEM file named by $DRAVIK_BACKEND_CA (when set) for every HTTPS call
// of the process, besides the system's. Returns false when the file is set but holds no certificate.
// (platform::logStartupSettings logs the settings that are set.)
bool applyBackendDevelopmentSettings();
