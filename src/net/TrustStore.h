#pragma once

#include <QString>

// The certificates that a thread's HTTPS connections verify the backend against: the system's
// trust store (the CA file and folder that curl would read) and the development certificates.
// Reading the system's CA file costs far more than a resumed TLS handshake, so the store is built
// once per thread and handed to every new connection's SSL_CTX; it is built again only when the
// development certificates change, or after it could not be built.
namespace TrustStore {
// Puts the thread's store into an OpenSSL SSL_CTX. False, with `error` set, when the system's CA
// file cannot be read.
bool installInto(void* sslContext, QString& error);
} // namespace TrustStore
