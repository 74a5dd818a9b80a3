/*
 * Produces the certificate files by running openssl in a temporary folder, or checks that a given
 * folder holds them. The accessors get their paths from path(), which chooses between the two
 * places, so callers need not know which constructor was used. A failed step leaves its message in
 * m_error, and that alone decides whether the object is valid.
 */
#include "VpnTestCertificates.h"

#include "store/DataStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
// openvpn's "--remote-cert-tls server" asks for both a key usage and the serverAuth purpose, so a
// client with that option refuses a certificate lacking either.
const char* const kServerExtensions = "basicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature,keyEncipherment,keyAgreement\n"
                                      "extendedKeyUsage=serverAuth\n";
const char* const kClientExtensions = "basicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature,keyAgreement\n"
                                      "extendedKeyUsage=clientAuth\n";

// QFile::copy does not overwrite, so an older copy must go first. A target that does not exist
// makes only the ignored remove fail.
bool copyOver(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}
} // namespace

VpnTestCertificates::VpnTestCertificates()
{
    // "-nodes" leaves the keys without a passphrase, so openvpn can start unattended.
    const QStringList newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (!run(QStringList{"req", "-x509"} + newKey +
             QStringList{"-keyout", path("ca.key"), "-out", path("ca.crt"), "-days", "2", "-subj",
                         "/CN=Test CA"}))
        return;
    // Both certificates need the authority made above. For "server" the steps write server.ext,
    // server.key with server.csr, and then the signed server.crt; the first failure ends the
    // constructor.
    for (const char* name : {"server", "client"}) {
        const QString n = QLatin1String(name);
        const QByteArray extensions = n == "server" ? kServerExtensions : kClientExtensions;
        if (!writeFile(n + ".ext", extensions) ||
            !run(QStringList{"req"} + newKey +
                 QStringList{"-keyout", m_dir.filePath(n + ".key"), "-out", m_dir.filePath(n + ".csr"),
                             "-subj", "/CN=" + n}) ||
            !run({"x509", "-req", "-in", m_dir.filePath(n + ".csr"), "-CA", path("ca.crt"), "-CAkey",
                  path("ca.key"), "-CAcreateserial", "-out", m_dir.filePath(n + ".crt"), "-days", "2",
                  "-extfile", m_dir.filePath(n + ".ext")}))
            return;
    }
}

// Stops at the first copy that fails, leaving those already made in place.
bool VpnTestCertificates::installClientFiles() const
{
    DataStore* store = DataStore::instance();
    return copyOver(caCertificate(), store->caCertificatePath()) &&
           copyOver(clientCertificate(), store->clientCertificatePath()) &&
           copyOver(clientKey(), store->clientKeyPath());
}

// Each missing file overwrites the message, so error() names the last one: without ca.crt and
// client.key it names client.key.
VpnTestCertificates::VpnTestCertificates(const QString& folder) : m_folder(folder)
{
    for (const char* name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"}) {
        if (!QFile::exists(path(name)))
            m_error = path(name) + QStringLiteral(" is missing");
    }
}

QString VpnTestCertificates::path(const char* name) const
{
    return m_folder.isEmpty() ? m_dir.filePath(QLatin1String(name))
                              : QDir(m_folder).filePath(QLatin1String(name));
}

bool VpnTestCertificates::run(const QStringList& arguments)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2")
                      .arg(arguments.join(QLatin1Char(' ')), QString::fromUtf8(openssl.readAll()));
        return false;
    }
    return true;
}

bool VpnTestCertificates::writeFile(const QString& fileName, const QByteArray& text)
{
    // The file closes when the method returns, so openssl reads the complete text afterwards.
    QFile file(m_dir.filePath(fileName));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        m_error = QStringLiteral("cannot write ") + file.fileName();
        return false;
    }
    return true;
}
