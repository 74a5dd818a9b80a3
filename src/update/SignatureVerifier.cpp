/*
 * Decodes a hexadecimal Ed25519 public key once, checks detached signatures with it through
 * OpenSSL, and separately hashes files with SHA-512. The constructor keeps the key only if its
 * text is well formed, so verify can turn an unusable key into an ordinary refusal. Hashing needs
 * no key and reports failure by an empty array alone.
 */
#include "update/SignatureVerifier.h"

#include <QFile>

#include <openssl/evp.h>

#include <cctype>
#include <memory>

namespace {
const qint64 kChunkSize = 64 * 1024;

const char* const kNoKey = "no valid update public key is configured";
const char* const kBadSignatureSize = "the signature is not 64 bytes long";
const char* const kMismatch = "the signature does not match";
const char* const kCryptoFailure = "the signature check could not run";

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns false in every case, so a caller can refuse in one statement; with a null reason the
// text is dropped.
bool fail(QString* reason, const char* text)
{
    if (reason)
        *reason = QLatin1String(text);
    return false;
}
} // namespace

SignatureVerifier::SignatureVerifier(const QByteArray& publicKeyHex)
{
    const QByteArray trimmed = publicKeyHex.trimmed();
    // fromHex skips characters that are not hex digits; only accept a clean 64-digit text.
    bool clean = trimmed.size() == 2 * kPublicKeySize;
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 may have.
    for (char c : trimmed)
        clean = clean && std::isxdigit(static_cast<unsigned char>(c));
    // Otherwise the key stays empty and hasKey() is false.
    if (clean)
        m_publicKey = QByteArray::fromHex(trimmed);
}

QByteArray SignatureVerifier::fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        return QByteArray();
    QByteArray chunk(static_cast<int>(kChunkSize), Qt::Uninitialized);
    while (true) {
        const qint64 n = file.read(chunk.data(), kChunkSize);
        // A read error discards the partial hash. An empty file is no error: it yields the 64-byte
        // digest of zero bytes.
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(n)) != 1)
            return QByteArray();
    }
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1)
        return QByteArray();
    digest.resize(static_cast<int>(size));
    return digest;
}

bool SignatureVerifier::verify(const QByteArray& message, const QByteArray& signature, QString* reason) const
{
    if (!hasKey())
        return fail(reason, kNoKey);
    // The signature is raw bytes, so one written as 128 hexadecimal digits is refused here.
    if (signature.size() != kSignatureSize)
        return fail(reason, kBadSignatureSize);

    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(m_publicKey.constData()),
        static_cast<size_t>(m_publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest type is given and the message is passed in a
    // single call.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(reason, kCryptoFailure);
    const int verdict = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
        static_cast<size_t>(signature.size()), reinterpret_cast<const unsigned char*>(message.constData()),
        static_cast<size_t>(message.size()));
    // Only 1 means a match; errors can be negative, which a plain truth test would accept.
    if (verdict != 1)
        return fail(reason, kMismatch);
    return true;
}
