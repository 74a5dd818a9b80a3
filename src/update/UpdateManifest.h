#pragma once

#include <QByteArray>
#include <QString>

// What an update's signature covers: the version the installer installs, its size and its SHA-512
// digest, as four lines of text, each a word, one space and a value, ended by a line feed:
//
//   format 1
//   version 0.0.15
//   size 48213504
//   sha512 <128 hexadecimal digits>
//
// Signing the manifest rather than the installer ties the installer to one version, so an older
// signed installer cannot be offered again as a newer one. The README shows how to make and sign
// one with the openssl tool.
class UpdateManifest
{
public:
    static constexpr int kFormat = 1;
    // A manifest is a few dozen bytes; nothing longer is read.
    static constexpr int kMaxTextSize = 1024;
    static constexpr int kDigestSize = 64;

    // Reads a manifest text. False, with the reason, for anything but the exact form above (another
    // format number, a version that is not dotted decimal, a size that is not a positive decimal, a
    // digest that is not 128 hexadecimal digits).
    static bool parse(const QByteArray& text, UpdateManifest& out, QString* reason = nullptr);
    // The text form; parse() of it gives the same manifest.
    QByteArray toText() const;

    QString version() const { return m_version; }
    qint64 size() const { return m_size; }
    // The raw 64-byte SHA-512 digest of the installer.
    QByteArray sha512() const { return m_sha512; }

    void setVersion(const QString& version) { m_version = version; }
    void setSize(qint64 size) { m_size = size; }
    void setSha512(const QByteArray& digest) { m_sha512 = digest; }

private:
    QString m_version;
    qint64 m_size = 0;
    QByteArray m_sha512;
};
