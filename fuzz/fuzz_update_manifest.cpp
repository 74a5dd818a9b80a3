// The signed manifest of an update and its signature check. A manifest that parses must write back
// to the same bytes (apart from the digest's letter case) and read again to the same values; the
// signature check must hold for a manifest signed with the key and fail for the same manifest with
// any signature the input brings. The manifest text and the signature are separated by a NUL byte.
#include "FuzzSupport.h"

#include "update/ClientVersion.h"
#include "update/SignatureVerifier.h"
#include "update/UpdateManifest.h"

#include <openssl/evp.h>

#include <memory>

namespace {
// A fixed Ed25519 key pair, so that runs are reproducible.
struct KeyPair
{
    KeyPair()
    {
        const unsigned char seed[32] = {7};
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        publicKeyHex = QByteArray(reinterpret_cast<const char*>(raw), int(length)).toHex();
    }
    ~KeyPair() { EVP_PKEY_free(key); }

    QByteArray sign(const QByteArray& message) const
    {
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
        EVP_MD_CTX_free(context);
        return signature;
    }

    EVP_PKEY* key = nullptr;
    QByteArray publicKeyHex;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KeyPair keys;
    static const SignatureVerifier verifier(keys.publicKeyHex);

    QByteArray text;
    QByteArray signature;
    fuzz::split(fuzz::bytes(data, size), '\0', text, signature);

    UpdateManifest manifest;
    QString reason;
    if (UpdateManifest::parse(text, manifest, &reason)) {
        if (!reason.isEmpty())
            fuzz::fail("a manifest parsed with a reason", reason);
        if (manifest.size() <= 0 || manifest.sha512().size() != UpdateManifest::kDigestSize ||
            !ClientVersion(manifest.version()).isValid())
            fuzz::fail("a parsed manifest holds values the format does not allow", QString::fromLatin1(text));
        const QByteArray written = manifest.toText();
        if (written.toLower() != text.toLower())
            fuzz::fail("a manifest writes back to other bytes", QString::fromLatin1(written));
        UpdateManifest again;
        if (!UpdateManifest::parse(written, again) || again.version() != manifest.version() ||
            again.size() != manifest.size() || again.sha512() != manifest.sha512())
            fuzz::fail("a written manifest reads back as another", QString::fromLatin1(written));
    } else if (reason.isEmpty()) {
        fuzz::fail("a manifest was refused without a reason", QString::fromLatin1(text));
    }

    // Only the key's own signature of exactly these bytes verifies.
    const QByteArray good = keys.sign(text);
    if (!verifier.verify(text, good))
        fuzz::fail("the key's own signature does not verify");
    if (signature != good && verifier.verify(text, signature))
        fuzz::fail("a foreign signature verifies", QString::fromLatin1(signature.toHex()));
    return 0;
}
