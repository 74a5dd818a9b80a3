#pragma once

#include <QByteArray>
#include <QString>

// Checks a message against its detached Ed25519 signature (64 raw bytes). Updates sign their
// manifest (UpdateManifest), which names the installer's size and SHA-512 digest, so that a large
// installer is checked in small chunks as it arrives and never read whole into memory.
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

    // True only when `signature` is a valid signature of `message`. On false, `reason` tells why
    // (malformed signature, no key, mismatch).
    bool verify(const QByteArray& message, const QByteArray& signature, QString* reason = nullptr) const;

    // SHA-512 of a file, read in chunks. Empty when the file cannot be read.
    static QByteArray fileDigest(const QString& path);

private:
    QByteArray m_publicKey;
};
