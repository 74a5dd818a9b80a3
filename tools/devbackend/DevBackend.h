#pragma once

#include "AccountBook.h"
#include "AdminRoutes.h"
#include "BackendRoutes.h"
#include "Ed25519Signer.h"
#include "ErrorReportFolder.h"
#include "InstallerShelf.h"
#include "RequestJournal.h"
#include "StatusDocument.h"
#include "UpdateOffer.h"

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
class SSLServer;
} // namespace httplib

// The development backend: the HTTPS backend and its admin interface, both on 127.0.0.1, each
// served by a thread of its own.
class DevBackend
{
public:
    struct Settings
    {
        int port = 8443;
        int adminPort = 8444;
        std::string certificateFile; // PEM of the HTTPS certificate
        std::string keyFile;
        std::string vpnCertificates; // folder with ca.crt, client.crt, client.key
        std::string signingKey;      // Ed25519 private key (PEM)
        std::string accountsFile;    // empty: the default development account
        std::string password = "dev-password";
        std::string dataFolder; // error_reports/ and installers/
    };

    explicit DevBackend(const Settings& settings);
    ~DevBackend();

    // Loads the accounts and keys and binds both ports; false (with a reason) when it cannot serve.
    // Missing VPN certificates or signing key only produce warnings.
    bool start(std::string& error, std::string& warnings);
    void stop();

    int port() const { return m_port; }
    int adminPort() const { return m_adminPort; }

private:
    Settings m_settings;
    AccountBook m_accounts;
    UpdateOffer m_offer;
    RequestJournal m_journal;
    CertificateBundle m_certificates;
    Ed25519Signer m_signer;
    std::unique_ptr<ErrorReportFolder> m_reports;
    std::unique_ptr<InstallerShelf> m_installers;
    std::unique_ptr<BackendRoutes> m_backendRoutes;
    std::unique_ptr<AdminRoutes> m_adminRoutes;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::unique_ptr<httplib::Server> m_admin;
    std::thread m_serverThread;
    std::thread m_adminThread;
    int m_port = -1;
    int m_adminPort = -1;
};
