/*
 * Declares the handlers for the /admin calls and the objects they work on. The class owns nothing
 * but the backend URL; install() registers the handlers, which then read and change the accounts,
 * offer, journal and installers handed to the constructor.
 */
#pragma once

#include "AccountBook.h"
#include "ErrorReportFolder.h"
#include "InstallerShelf.h"
#include "RequestJournal.h"
#include "StatusDocument.h"
#include "UpdateOffer.h"

#include <string>

namespace httplib {
// Declared here so that this header does not pull in httplib; the names serve only in references.
class Server;
struct Request;
struct Response;
} // namespace httplib

// The development backend's control interface (plain HTTP, loopback only): what the backend answers
// next, and what it has received. Bodies are JSON; GET /admin lists the commands.
class AdminRoutes
{
public:
    // All arguments but the URL are kept as references, so they must outlive this object.
    AdminRoutes(AccountBook& accounts, UpdateOffer& offer, RequestJournal& journal,
                const ErrorReportFolder& reports, InstallerShelf& installers,
                const CertificateBundle& certificates, std::string backendUrl)
        : m_accounts(accounts), m_offer(offer), m_journal(journal), m_reports(reports),
          m_installers(installers), m_certificates(certificates), m_backendUrl(std::move(backendUrl))
    {}

    void install(httplib::Server& server);

    static const char* const kHelp;

private:
    void accounts(const httplib::Request& req, httplib::Response& res);
    void status(const httplib::Request& req, httplib::Response& res);
    void setState(const httplib::Request& req, httplib::Response& res);
    void setActivity(const httplib::Request& req, httplib::Response& res);
    void setUpdate(const httplib::Request& req, httplib::Response& res);
    void showUpdate(const httplib::Request& req, httplib::Response& res);
    void requests(const httplib::Request& req, httplib::Response& res);
    void errorReports(const httplib::Request& req, httplib::Response& res);
    void putInstaller(const httplib::Request& req, httplib::Response& res);

    AccountBook& m_accounts;
    UpdateOffer& m_offer;
    RequestJournal& m_journal;
    const ErrorReportFolder& m_reports;
    InstallerShelf& m_installers;
    const CertificateBundle& m_certificates;
    // Prefix of the installer URLs, without a slash at the end because the code appends
    // "/installers/".
    std::string m_backendUrl;
};
