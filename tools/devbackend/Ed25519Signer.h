#pragma once

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

// Makes detached Ed25519 signatures (64 raw bytes) with a private key read from a PEM file.
class Ed25519Signer
{
public:
    Ed25519Signer();
    ~Ed25519Signer();

    bool load(const std::string& pemPath, std::string& error);
    bool isLoaded() const { return m_key != nullptr; }
    // The signature of `message`, or an empty text when signing failed.
    std::string sign(const std::string& message) const;

private:
    EVP_PKEY* m_key = nullptr;
};
