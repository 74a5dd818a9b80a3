#pragma once

#include "AccountBook.h"

#include <string>

// The client's TLS material for openvpn as status documents carry it: Base64 of each PEM file.
struct CertificateBundle
{
    std::string rootCertificate;
    std::string clientCertificate;
    std::string privateKey;

    bool empty() const { return rootCertificate.empty(); }
    // Reads ca.crt, client.crt and client.key of a folder; false (with a reason) when one is missing.
    bool load(const std::string& folder, std::string& error);
};

// Writes an account's session state as the status document; with certificates when given.
std::string statusDocument(const Account& account, const CertificateBundle& certificates);
