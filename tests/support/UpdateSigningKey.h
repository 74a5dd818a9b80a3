#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A fresh Ed25519 key pair made by the openssl tool, signing files the way installers are signed:
// the signature covers the file's SHA-512 digest.
class UpdateSigningKey
{
public:
    UpdateSigningKey();
    bool isValid() const { return !m_publicKeyHex.isEmpty(); }
    QByteArray publicKeyHex() const { return m_publicKeyHex; }
    QString privateKeyFile() const;
    // The 64-byte signature of the file, empty on failure.
    QByteArray sign(const QString& file) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_publicKeyHex;
};
