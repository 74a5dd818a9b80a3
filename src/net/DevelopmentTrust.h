#pragma once

#include <QString>

// Certificates that backend calls trust besides the system's store (the development CA of
// $DRAVIK_BACKEND_CA). Set once at start-up; read by every thread's TLS set-up.
namespace DevelopmentTrust {
// Replaces the extra certificates with those of the PEM file. False, with nothing trusted in
// addition, when the file holds no certificate.
bool load(const QString& pemFile);
void clear();
// Adds the extra certificates to an OpenSSL X509_STORE.
void addTo(void* x509Store);
// Changes with every load() and clear(), so that a store made earlier can tell it is out of date.
unsigned long revision();
} // namespace DevelopmentTrust
