/*
 * Keeps the accounts in a map guarded by one mutex, filled from a JSON file or with a built-in
 * account, then read, matched against credentials and changed by the HTTP handlers. Readers get
 * copies, so nothing outside holds a reference into the map. Changes to the tunnel state end in
 * issueVersion(), which stamps the account with a fresh version and timestamp while the caller
 * holds the lock. Switching an account's activity leaves both alone.
 */
#include "AccountBook.h"

#include "JsonText.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>

#include <chrono>

namespace {
// Accepts decimal digits only, so signs and blanks are refused while "007" gives 7. out is written
// only on success.
bool parseId(const std::string& text, int& out)
{
    // Ten digits are enough for the largest int, and at most 9999999999 cannot overflow the long
    // long below.
    if (text.empty() || text.size() > 10)
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // The length check alone lets "2147483648" through, which a 32-bit int cannot hold.
    if (value > 2147483647)
        return false;
    out = static_cast<int>(value);
    return true;
}
} // namespace

AccountBook::AccountBook()
{
    // Versions of this run never repeat those of an earlier run of the backend.
    const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The start time goes in as hexadecimal: 255 would give "ff-", from which issueVersion() makes
    // "ff-1", "ff-2" and so on.
    m_versionPrefix = QByteArray::number(static_cast<qlonglong>(started), 16).toStdString() + "-";
}

bool AccountBook::isTunnelStatus(const std::string& status)
{
    return status == "on" || status == "off" || status == "pending";
}

bool AccountBook::load(const std::string& path, std::string& error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path;
        return false;
    }
    const QByteArray text = file.readAll();
    rapidjson::Document doc;
    doc.Parse(text.constData(), static_cast<size_t>(text.size()));
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("accounts") || !doc["accounts"].IsArray()) {
        error = path + ": expected an object with the array \"accounts\"";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : doc["accounts"].GetArray()) {
        if (!entry.IsObject() || !entry.HasMember("user_id") || !entry["user_id"].IsInt() ||
            !entry.HasMember("password") || !entry["password"].IsString()) {
            error = path + ": every account needs \"user_id\" (number) and \"password\" (string)";
            return false;
        }
        Account account;
        account.userId = entry["user_id"].GetInt();
        account.password = entry["password"].GetString();
        account.vpnIp = textMember(entry, "vpn_ip").value_or("127.0.0.1");
        // Only a literal true activates the account; a missing member or a 1 leaves it inactive.
        account.active = entry.HasMember("active") && entry["active"].IsTrue();
        // Without a "clients" array the account has no clients, and authorize() refuses it until
        // setState() adds one.
        if (entry.HasMember("clients") && entry["clients"].IsArray()) {
            for (const auto& c : entry["clients"].GetArray()) {
                if (!c.IsObject() || !c.HasMember("client_id") || !c["client_id"].IsInt()) {
                    error = path + ": every client needs \"client_id\" (number)";
                    return false;
                }
                ClientEntry client;
                client.clientId = c["client_id"].GetInt();
                client.name = textMember(c, "name").value_or("Client " + std::to_string(client.clientId));
                client.vpnStatus = textMember(c, "vpn_status").value_or("off");
                if (!isTunnelStatus(client.vpnStatus)) {
                    error = path + ": \"vpn_status\" must be on, off or pending";
                    return false;
                }
                account.clients.push_back(client);
            }
        }
        issueVersion(account);
        // A later entry with the same user_id replaces the earlier one, clients included.
        m_accounts[account.userId] = account;
    }
    return true;
}

void AccountBook::addDefaultAccount(const std::string& password)
{
    Account account;
    account.userId = 1;
    account.password = password;
    account.vpnIp = "127.0.0.1";
    account.clients = {{1, "Development machine", "off", ""}, {2, "Second machine", "off", ""}};
    std::lock_guard<std::mutex> lock(m_mutex);
    issueVersion(account);
    m_accounts[account.userId] = account;
}

// Succeeds only if both IDs parse, the password matches and the client is in the account's list.
// user and client may already be written when it returns false, so callers must go by the result.
bool AccountBook::authorize(const std::string& userId, const std::string& clientId,
                            const std::string& passwordBase64, int& user, int& client) const
{
    if (!parseId(userId, user) || !parseId(clientId, client))
        return false;
    // With this option a character outside the Base64 alphabet makes decoding fail instead of
    // being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(passwordBase64),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_accounts.find(user);
    if (it == m_accounts.end())
        return false;
    const std::string& password = it->second.password;
    // The sizes must agree first because CRYPTO_memcmp() reads password.size() bytes from both
    // buffers. Its running time does not depend on where the bytes differ.
    if (decoded.decoded.size() != static_cast<int>(password.size()) ||
        CRYPTO_memcmp(decoded.decoded.constData(), password.data(), password.size()) != 0)
        return false;
    for (const ClientEntry& entry : it->second.clients) {
        if (entry.clientId == client)
            return true;
    }
    return false;
}

std::optional<Account> AccountBook::account(int userId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_accounts.find(userId);
    if (it == m_accounts.end())
        return std::nullopt;
    return it->second;
}

std::vector<Account> AccountBook::accounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Account> all;
    for (const auto& entry : m_accounts)
        all.push_back(entry.second);
    return all;
}

bool AccountBook::setState(const StateChange& change, std::string& error)
{
    // This check and the next come before any change, so a refused request leaves the account as
    // it was. vpn_ip belongs to the account itself and needs no client_id.
    if (change.vpnStatus && !isTunnelStatus(*change.vpnStatus)) {
        error = "vpn_status must be on, off or pending";
        return false;
    }
    if (!change.clientId && (change.vpnStatus || change.clientName || change.virtualIp)) {
        error = "client_id is needed with vpn_status, name and virtual_ip";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_accounts.find(change.userId);
    if (it == m_accounts.end()) {
        error = "unknown user_id";
        return false;
    }
    Account& account = it->second;
    if (change.vpnIp)
        account.vpnIp = *change.vpnIp;
    if (change.clientId) {
        ClientEntry* client = nullptr;
        for (ClientEntry& entry : account.clients) {
            if (entry.clientId == *change.clientId)
                client = &entry;
        }
        if (!client) {
            account.clients.push_back(
                ClientEntry{*change.clientId, "Client " + std::to_string(*change.clientId), "off", ""});
            // push_back() may move the vector's elements, so the pointer is taken from back()
            // afterwards.
            client = &account.clients.back();
        }
        if (change.vpnStatus)
            client->vpnStatus = *change.vpnStatus;
        if (change.clientName)
            client->name = *change.clientName;
        if (change.virtualIp)
            client->virtualIp = *change.virtualIp;
    }
    issueVersion(account);
    return true;
}

bool AccountBook::setActive(int userId, bool active)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_accounts.find(userId);
    if (it == m_accounts.end())
        return false;
    // The version stays as it is; the daemon asks for this flag with a separate call,
    // is_active_client.
    it->second.active = active;
    return true;
}

bool AccountBook::endSession(int userId, int clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_accounts.find(userId);
    if (it == m_accounts.end())
        return false;
    for (ClientEntry& entry : it->second.clients) {
        // A tunnel that is already off gets no new version, so a repeated stop returns false.
        // "pending" is switched off just like "on".
        if (entry.clientId == clientId && entry.vpnStatus != "off") {
            entry.vpnStatus = "off";
            issueVersion(it->second);
            return true;
        }
    }
    return false;
}

// The caller must hold m_mutex, which is not recursive and guards the counter and the last
// timestamp.
void AccountBook::issueVersion(Account& account)
{
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    // Timestamps rise strictly even within one millisecond or after the clock is set back: with
    // 1000 issued last, a clock at 1000 or 990 gives 1001, one at 1005 gives 1005.
    m_lastTimestamp = now > m_lastTimestamp ? now : m_lastTimestamp + 1;
    account.timestamp = m_lastTimestamp;
    account.statusVersion = m_versionPrefix + std::to_string(++m_versionCounter);
}
