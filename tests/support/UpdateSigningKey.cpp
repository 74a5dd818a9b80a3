#include "UpdateSigningKey.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
bool openssl(const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAllStandardError().constData());
        return false;
    }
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
    if (!openssl({"genpkey", "-algorithm", "ed25519", "-out", key}) ||
        !openssl({"pkey", "-in", key, "-pubout", "-outform", "DER"}, &der) || der.size() < 32)
        return;
    m_publicKeyHex = der.right(32).toHex(); // the raw key ends the DER form
}

QString UpdateSigningKey::privateKeyFile() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("update.key"));
}

QByteArray UpdateSigningKey::sign(const QString& file) const
{
    const QString digest = QDir(m_dir.path()).filePath(QStringLiteral("digest"));
    const QString signature = QDir(m_dir.path()).filePath(QStringLiteral("signature"));
    QFile::remove(signature);
    if (!openssl({"dgst", "-sha512", "-binary", "-out", digest, file}) ||
        !openssl(
            {"pkeyutl", "-sign", "-rawin", "-inkey", privateKeyFile(), "-in", digest, "-out", signature}))
        return QByteArray();
    return readAll(signature);
}
