#pragma once

#include <QString>

// Aims the product's backend settings at a test server for the rest of the process: its base URL
// and the CA file that its certificate chains to, as $DRAVIK_BACKEND_URL and $DRAVIK_BACKEND_CA,
// then the development settings applied (that CA trusted). False when they cannot be applied.
bool useTestBackend(const QString& baseUrl, const QString& caFile);
