/*
 * Keeps a tunnel's data as "key=value" lines in one file of the state folder. write() replaces the
 * file as a whole; read() parses it into a local object, checks the values and hands the result
 * over only when all checks pass. The keys must stay the same in both, since read() skips those it
 * does not know. Texts in `pushed.refused` are not stored.
 */
#include "vpn/TunnelNotes.h"

#include "vpn/VpnServerAddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace {
// Begins with "tunnel-", as everything the tunnel keeps in the state folder.
const char* const kFileName = "tunnel-notes";
// Far more than any notes take.
const qint64 kMostBytes = 64 * 1024;

// Admits the names OpenVpnUnit generates, with room to spare: 31 characters before ".service".
// Slashes and upper case are excluded.
bool isUsableTunnelName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9-]{1,64}\\.service$"));
    return pattern.match(name).hasMatch();
}

bool isUsableDevice(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
    return pattern.match(name).hasMatch();
}
} // namespace

QString TunnelNotes::filePath(const QString& folder)
{
    return QDir(folder).filePath(QLatin1String(kFileName));
}

bool TunnelNotes::read(const QString& folder, TunnelNotes& notes)
{
    QFile file(filePath(folder));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMostBytes)
        return false;
    TunnelNotes read;
    // The line feed that ends the file leaves an empty last piece, which has no "=" and is
    // skipped.
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const int equals = raw.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = raw.left(equals);
        const QString value = QString::fromUtf8(raw.mid(equals + 1));
        // Stays true for keys whose values are checked after the loop or need no check; one false
        // rejects the notes whole.
        bool ok = true;
        if (key == "tunnel") {
            read.tunnel = value;
        } else if (key == "port") {
            read.managementPort = value.toInt(&ok);
        } else if (key == "password") {
            read.passwordFile = value;
        } else if (key == "server") {
            read.server = value;
        } else if (key == "client") {
            read.clientId = value.toInt(&ok);
        } else if (key == "device") {
            read.pushed.device = value;
        } else if (key == "dns") {
            QHostAddress address;
            ok = isAcceptableDnsServer(value, address);
            // Added even when the check failed, which does no harm: `read` is then discarded.
            // Repeated "dns" and "domain" lines add up, while for the other keys the last line
            // wins.
            read.pushed.dnsServers << address;
        } else if (key == "domain") {
            QString domain;
            ok = isAcceptableDomain(value, domain);
            read.pushed.domains << domain;
        } else if (key == "redirect-gateway") {
            read.pushed.redirectsGateway = value == QLatin1String("1");
        } else if (key == "ipv6") {
            read.pushed.hasIpv6 = value == QLatin1String("1");
        }
        if (!ok)
            return false;
    }
    const QString passwordFolder = QFileInfo(read.passwordFile).absolutePath();
    // The defaults of the tunnel name and the port (-1) fail here, so notes lacking those lines
    // are rejected; a missing client stays 0 and a missing device stays empty, both accepted. The
    // password file must lie directly in `folder`: for "/state", "/state/sub/pw" is refused.
    if (!isUsableTunnelName(read.tunnel) || read.managementPort <= 0 || read.managementPort > 65535 ||
        !QDir::isAbsolutePath(read.passwordFile) || QDir(passwordFolder) != QDir(folder) ||
        !isValidVpnServerAddress(read.server) ||
        (!read.pushed.device.isEmpty() && !isUsableDevice(read.pushed.device)))
        return false;
    // Reached only after the checks, so a failed read leaves the caller's notes untouched.
    notes = read;
    return true;
}

bool TunnelNotes::write(const QString& folder, QString& error) const
{
    QByteArray text;
    const auto line = [&text](const char* key, const QString& value) {
        text += QByteArray(key) + '=' + value.toUtf8() + '\n';
    };
    line("tunnel", tunnel);
    line("port", QString::number(managementPort));
    line("password", passwordFile);
    line("server", server);
    line("client", QString::number(clientId));
    if (!pushed.device.isEmpty())
        line("device", pushed.device);
    for (const QHostAddress& server : pushed.dnsServers)
        line("dns", server.toString());
    for (const QString& domain : pushed.domains)
        line("domain", domain);
    line("redirect-gateway", pushed.redirectsGateway ? QStringLiteral("1") : QStringLiteral("0"));
    line("ipv6", pushed.hasIpv6 ? QStringLiteral("1") : QStringLiteral("0"));

    QSaveFile file(filePath(folder));
    // The order matters: the folder must exist before the file opens, and the permissions are
    // narrowed before any content is written. QSaveFile writes to a temporary file that commit()
    // renames into place, so a failure on the way leaves earlier notes intact.
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text) != text.size() || !file.commit()) {
        error = filePath(folder) + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

// The result is ignored: notes that do not exist are no error.
void TunnelNotes::remove(const QString& folder)
{
    QFile::remove(filePath(folder));
}
