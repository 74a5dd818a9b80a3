#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <string>

namespace httplib {
class SSLServer;
}

// A fresh Ed25519 key pair made by the openssl tool, signing updates the way the README shows: a
// manifest names the installer's version, size and SHA-512 digest, and the signature covers the
// manifest.
class UpdateSigningKey
{
public:
    UpdateSigningKey();
    bool isValid() const { return !m_publicKeyHex.isEmpty(); }
    QByteArray publicKeyHex() const { return m_publicKeyHex; }
    QString privateKeyFile() const;

    // The manifest of an installer file for `version`, empty on failure.
    QByteArray manifest(const QString& installerFile, const QString& version) const;
    // The 64-byte signature of the bytes, empty on failure.
    QByteArray sign(const QByteArray& message) const;

    // Serves on `server`: the installer at `path`, its manifest for `version` at path + ".manifest"
    // and the manifest's signature at path + ".manifest.sig". False when signing failed.
    bool serve(httplib::SSLServer& server, const std::string& path, const QByteArray& installer,
               const QString& version) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_publicKeyHex;
};
