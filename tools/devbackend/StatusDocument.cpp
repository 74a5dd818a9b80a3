/*
 * Loads the three certificate files as Base64 text and writes an account's state as a JSON status
 * document. The counts and the overall tunnel state are derived from the client list at each call
 * rather than stored.
 */
#include "StatusDocument.h"

#include "JsonText.h"

#include <QDir>
#include <QFile>

namespace {
bool readBase64(const QDir& dir, const char* name, std::string& out, std::string& error)
{
    QFile file(dir.filePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + file.fileName().toStdString();
        return false;
    }
    out = file.readAll().toBase64().toStdString();
    return true;
}
} // namespace

bool CertificateBundle::load(const std::string& folder, std::string& error)
{
    const QDir dir(QString::fromStdString(folder));
    // Reads into a separate bundle first, so that a failure at the second or third file leaves
    // this one unchanged and never half filled.
    CertificateBundle read;
    if (!readBase64(dir, "ca.crt", read.rootCertificate, error) ||
        !readBase64(dir, "client.crt", read.clientCertificate, error) ||
        !readBase64(dir, "client.key", read.privateKey, error))
        return false;
    *this = read;
    return true;
}

// Takes no lock itself, so the account must not change while this runs.
std::string statusDocument(const Account& account, const CertificateBundle& certificates)
{
    int tunnelsInUse = 0;
    // Just the exact text "on" counts. With two clients, one of them "on", the document reports 1
    // current VPN connection, 2 client connections and an overall state of "on".
    for (const ClientEntry& client : account.clients)
        tunnelsInUse += client.vpnStatus == "on" ? 1 : 0;

    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("max_vpn_connections");
    w.Int(account.maxVpnConnections);
    w.Key("current_vpn_connections");
    w.Int(tunnelsInUse);
    w.Key("max_dravik_connections");
    w.Int(account.maxClientConnections);
    w.Key("current_dravik_connections");
    w.Int(static_cast<int>(account.clients.size()));
    w.Key("vpn_status");
    w.String(tunnelsInUse > 0 ? "on" : "off");
    w.Key("status_version");
    writeText(w, account.statusVersion);
    w.Key("timestamp");
    w.Uint64(account.timestamp);
    w.Key("vpn_ip");
    writeText(w, account.vpnIp);
    w.Key("messages");
    w.StartObject();
    w.EndObject();
    w.Key("connected_clients");
    w.StartObject();
    for (const ClientEntry& client : account.clients) {
        // JSON member names must be strings, so client 7 appears under "7". The writer copies the
        // text into the buffer at once, so the temporary string may end here.
        w.Key(std::to_string(client.clientId).c_str());
        w.StartObject();
        w.Key("name");
        writeText(w, client.name);
        w.Key("virtual_ip");
        writeText(w, client.virtualIp);
        w.Key("vpn_status");
        writeText(w, client.vpnStatus);
        w.EndObject();
    }
    w.EndObject();
    // The three members appear together or not at all; load() fills them in one step, so testing
    // the root certificate is enough.
    if (!certificates.empty()) {
        w.Key("root_certificate");
        writeText(w, certificates.rootCertificate);
        w.Key("client_certificate");
        writeText(w, certificates.clientCertificate);
        w.Key("private_key");
        writeText(w, certificates.privateKey);
    }
    w.EndObject();
    return buffer.GetString();
}
