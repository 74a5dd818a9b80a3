/*
 * Reads an Ed25519 private key from a PEM file through OpenSSL and makes signatures with it.
 * Loading replaces the held key only when the new one has the right type, and signing fails with
 * an empty text while no key is held. The object owns its key and frees it when destroyed.
 */
#include "Ed25519Signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

Ed25519Signer::Ed25519Signer() = default;

Ed25519Signer::~Ed25519Signer()
{
    EVP_PKEY_free(m_key);
}

bool Ed25519Signer::load(const std::string& pemPath, std::string& error)
{
    FILE* file = std::fopen(pemPath.c_str(), "r");
    if (!file) {
        error = "cannot read " + pemPath;
        return false;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        error = pemPath + " holds no Ed25519 private key";
        return false;
    }
    // A failed load has returned by now, so the earlier key stays usable; on the first load this
    // frees null, which OpenSSL ignores.
    EVP_PKEY_free(m_key);
    m_key = key;
    return true;
}

std::string Ed25519Signer::sign(const std::string& message) const
{
    if (!m_key)
        return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message must go in one
    // call.
    const bool ok =
        context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
        length == 64;
    EVP_MD_CTX_free(context);
    return ok ? signature : std::string();
}
