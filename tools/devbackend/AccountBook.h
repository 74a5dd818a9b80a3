#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One client machine of an account and the tunnel state the backend wants for it.
struct ClientEntry
{
    int clientId = 0;
    std::string name;
    std::string vpnStatus = "off"; // "on", "off" or "pending"
    std::string virtualIp;
};

// An account as the backend keeps it: credentials, clients, the session state handed out in status
// documents (versioned), and whether its user is active.
struct Account
{
    int userId = 0;
    std::string password;
    std::string vpnIp;
    std::vector<ClientEntry> clients; // in document order
    bool active = false;
    int maxVpnConnections = 5;
    int maxClientConnections = 5;
    std::string statusVersion;
    std::uint64_t timestamp = 0;
};

// A change asked for through the admin interface; members left empty stay as they are.
struct StateChange
{
    int userId = 0;
    std::optional<int> clientId;
    std::optional<std::string> vpnStatus;
    std::optional<std::string> clientName;
    std::optional<std::string> virtualIp;
    std::optional<std::string> vpnIp;
};

// The accounts of the development backend. A status document changes only through setState() and
// endSession(): each change gets a new status version and a greater timestamp. Thread-safe.
class AccountBook
{
public:
    AccountBook();

    // Reads {"accounts":[{"user_id","password","vpn_ip","active","clients":[{"client_id","name",
    // "vpn_status"}]}]}. Returns false with a reason when the file is unreadable or malformed.
    bool load(const std::string& path, std::string& error);
    void addDefaultAccount(const std::string& password);

    // The account and client named by the credential headers, when the password (Base64 of its UTF-8
    // bytes) matches and the client belongs to the account.
    bool authorize(const std::string& userId, const std::string& clientId, const std::string& passwordBase64,
                   int& user, int& client) const;

    std::optional<Account> account(int userId) const;
    std::vector<Account> accounts() const;

    // Applies a change and issues a new state version. False (with a reason) when the account is
    // unknown or a value is not allowed; a new client ID adds the client.
    bool setState(const StateChange& change, std::string& error);
    bool setActive(int userId, bool active);
    // The client's session ended: its tunnel is no longer wanted. True when that changed the state.
    bool endSession(int userId, int clientId);

    static bool isTunnelStatus(const std::string& status);

private:
    void issueVersion(Account& account);

    mutable std::mutex m_mutex;
    std::map<int, Account> m_accounts;
    std::string m_versionPrefix;
    std::uint64_t m_versionCounter = 0;
    std::uint64_t m_lastTimestamp = 0;
};
