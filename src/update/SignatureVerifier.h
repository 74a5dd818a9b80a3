#pragma once

#include <QByteArray>
#include <QString>

// Checks a downloaded file against its detached Ed25519 signature.
//
// The signature covers the SHA-512 digest of the file rather than the file itself: Ed25519 signs
// a message in one piece, and hashing first lets a large installer be checked in small chunks
// straight from disk, without reading it whole into memory. Signing side:
//   openssl dgst -sha512 -binary installer > digest
//   openssl pkeyutl -sign -rawin -inkey key.pem -in digest -out installer.sig
class SignatureVerifier
{
public:
    static constexpr int kSignatureSize = 64;
    static constexpr int kPublicKeySize = 32;

    // publicKeyHex: the 32-byte raw Ed25519 public key in hexadecimal; by default the key the
    // build was configured with.
    explicit SignatureVerifier(const QByteArray& publicKeyHex = QByteArrayLiteral(DRAVIK_UPDATE_PUBKEY));

    // False when no usable public key was given.
    bool hasKey() const { return m_publicKey.size() == kPublicKeySize; }

    // True only when `signature` is a valid signature of the file's content. On false, `reason`
    // tells why (unreadable file, malformed signature, no key, mismatch).
    bool verifyFile(const QString& path, const QByteArray& signature, QString* reason = nullptr) const;

    // The digest that the signature covers: SHA-512 of the file, read in chunks. Empty when the
    // file cannot be read.
    static QByteArray fileDigest(const QString& path);

private:
    QByteArray m_publicKey;
};
