/*
 * Creates a signing key with the openssl tool and uses it to publish signed installers on a test
 * server. The constructor writes the private key to a temporary folder and keeps the public half
 * as hex; serve() stores the installer, builds its manifest, signs that text and registers the
 * three replies. The working files have fixed names in m_dir, so calls to sign() or serve() on one
 * object must not overlap.
 */
#include "UpdateSigningKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <httplib.h>

namespace {
bool openssl(const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAllStandardError().constData());
        return false;
    }
    // Only standard output is handed back, so warnings on standard error cannot mix with a key or
    // digest.
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

UpdateSigningKey::UpdateSigningKey()
{
    const QString key = privateKeyFile();
    QByteArray der;
    // Any failure here leaves m_publicKeyHex empty, which is what isValid() tests.
    if (!openssl({"genpkey", "-algorithm", "ed25519", "-out", key}) ||
        !openssl({"pkey", "-in", key, "-pubout", "-outform", "DER"}, &der) || der.size() < 32)
        return;
    // An Ed25519 public key in DER is 44 bytes, a 12-byte header and then the key, so the last 32
    // bytes give 64 hex digits.
    m_publicKeyHex = der.right(32).toHex(); // the raw key ends the DER form
}

QString UpdateSigningKey::privateKeyFile() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("update.key"));
}

QByteArray UpdateSigningKey::manifest(const QString& installerFile, const QString& version) const
{
    // As in the README: printf 'format 1\nversion %s\nsize %s\nsha512 %s\n' with the file's size and
    // the first word of `openssl dgst -sha512 -r`.
    QByteArray digest;
    if (!openssl({"dgst", "-sha512", "-r", installerFile}, &digest))
        return QByteArray();
    // The -r output starts with the digest and a space, so the first piece of the split is the
    // digest alone. A 5-byte installer for version 1.2 gives the lines "version 1.2" and "size 5".
    return "format 1\nversion " + version.toUtf8() + "\nsize " +
           QByteArray::number(QFileInfo(installerFile).size()) + "\nsha512 " + digest.split(' ').value(0) +
           "\n";
}

QByteArray UpdateSigningKey::sign(const QByteArray& message) const
{
    const QString in = QDir(m_dir.path()).filePath(QStringLiteral("message"));
    const QString signature = QDir(m_dir.path()).filePath(QStringLiteral("signature"));
    // Removes the previous result, so an old signature cannot be read back as this message's.
    QFile::remove(signature);
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size())
        return QByteArray();
    // Closing flushes the buffered bytes, which openssl must find in the file.
    file.close();
    if (!openssl({"pkeyutl", "-sign", "-rawin", "-inkey", privateKeyFile(), "-in", in, "-out", signature}))
        return QByteArray();
    return readAll(signature);
}

bool UpdateSigningKey::serve(httplib::SSLServer& server, const std::string& path, const QByteArray& installer,
                             const QString& version) const
{
    const QString file = QDir(m_dir.path()).filePath(QStringLiteral("installer"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(installer) != installer.size())
        return false;
    out.close();
    const QByteArray text = manifest(file, version);
    const QByteArray signature = sign(text);
    // An empty manifest or a failed signature, which is empty too, stops here before any handler
    // is registered.
    if (text.isEmpty() || signature.size() != 64)
        return false;
    const auto answer = [](const QByteArray& body) {
        // The handler owns this copy, since it runs long after serve() and its local buffers are
        // gone.
        const std::string copy = body.toStdString();
        return [copy](const httplib::Request&, httplib::Response& res) {
            res.set_content(copy, "application/octet-stream");
        };
    };
    server.Get(path, answer(installer));
    server.Get(path + ".manifest", answer(text));
    server.Get(path + ".manifest.sig", answer(signature));
    return true;
}
