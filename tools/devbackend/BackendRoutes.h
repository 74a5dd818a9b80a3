#pragma once

#include "AccountBook.h"
#include "ErrorReportFolder.h"
#include "InstallerShelf.h"
#include "StatusDocument.h"
#include "UpdateOffer.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// The calls the daemon makes, answered as the product's backend answers them.
class BackendRoutes
{
public:
    BackendRoutes(AccountBook& accounts, UpdateOffer& offer, ErrorReportFolder& reports,
                  const InstallerShelf& installers, const CertificateBundle& certificates)
        : m_accounts(accounts), m_offer(offer), m_reports(reports), m_installers(installers),
          m_certificates(certificates)
    {}

    void install(httplib::Server& server);

private:
    // Checks the credential headers; answers 401 itself when they do not name a known client.
    bool authorize(const httplib::Request& req, httplib::Response& res, int& user, int& client) const;

    void status(const httplib::Request& req, httplib::Response& res);
    void stopSession(const httplib::Request& req, httplib::Response& res);
    void clientVersion(const httplib::Request& req, httplib::Response& res);
    void isActiveClient(const httplib::Request& req, httplib::Response& res);
    void errorReport(const httplib::Request& req, httplib::Response& res);
    void installer(const httplib::Request& req, httplib::Response& res);

    AccountBook& m_accounts;
    UpdateOffer& m_offer;
    ErrorReportFolder& m_reports;
    const InstallerShelf& m_installers;
    const CertificateBundle& m_certificates;
};

// A JSON error body {"error": text} with the given status.
void answerError(httplib::Response& res, int status, const std::string& text);
