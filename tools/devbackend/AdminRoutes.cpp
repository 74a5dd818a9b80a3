/*
 * Answers the /admin calls that steer the development backend. install() binds paths to handlers;
 * those that take JSON run the body through readJsonBody() first, then change the AccountBook or
 * UpdateOffer and answer with the resulting state. Status answers are built by the same
 * statusDocument() call that BackendRoutes uses, so they show what a client would receive. An
 * installer is uploaded with one call and put on offer with another, in that order. Failures go
 * out through answerError().
 */
#include "AdminRoutes.h"

#include "BackendRoutes.h"
#include "JsonText.h"

#include "RouteHandler.h"

namespace {
const char* const kJson = "application/json";

// Reads a JSON object body; answers 415/400 itself when the request carries none.
bool readJsonBody(const httplib::Request& req, httplib::Response& res, rapidjson::Document& body)
{
    // rfind() from position 0 is a prefix test: "application/json; charset=utf-8" passes,
    // "text/json" gets 415.
    if (req.get_header_value("Content-Type").rfind(kJson, 0) != 0) {
        answerError(res, 415, "expected content-type application/json");
        return false;
    }
    body.Parse(req.body.data(), req.body.size());
    // Arrays and bare values are refused too, so callers can look up members in body without
    // checking its type.
    if (body.HasParseError() || !body.IsObject()) {
        answerError(res, 400, "expected a JSON object");
        return false;
    }
    return true;
}

// Writes one object into a writer the caller has opened; accounts() uses it for the elements of
// its array. The password is left out.
void writeAccount(JsonWriter& w, const Account& account)
{
    w.StartObject();
    w.Key("user_id");
    w.Int(account.userId);
    w.Key("vpn_ip");
    writeText(w, account.vpnIp);
    w.Key("is_active");
    w.Bool(account.active);
    w.Key("status_version");
    writeText(w, account.statusVersion);
    w.Key("timestamp");
    w.Uint64(account.timestamp);
    w.Key("clients");
    w.StartArray();
    for (const ClientEntry& client : account.clients) {
        w.StartObject();
        w.Key("client_id");
        w.Int(client.clientId);
        w.Key("name");
        writeText(w, client.name);
        w.Key("vpn_status");
        writeText(w, client.vpnStatus);
        w.Key("virtual_ip");
        writeText(w, client.virtualIp);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}
} // namespace

// Nothing ties this text to the routes, so it has to be edited along with install() and the
// members the handlers read.
const char* const AdminRoutes::kHelp =
    "GET    /admin/accounts                 accounts, their clients and current state version\n"
    "GET    /admin/status?user_id=1         the status document the account gets now\n"
    "POST   /admin/state                    "
    "{\"user_id\":1,\"client_id\":1,\"vpn_status\":\"on|off|pending\",\n"
    "                                        \"vpn_ip\":\"127.0.0.1\",\"name\":..,\"virtual_ip\":..}: new "
    "state version\n"
    "POST   /admin/activity                 {\"user_id\":1,\"is_active\":true}\n"
    "GET    /admin/update                   the update on offer ({} when none)\n"
    "POST   /admin/update                   {\"latest_client_version\":\"0.0.15\",\"download_url\":..,\n"
    "                                        \"friendly_name\":..,\"compulsory_upgrade\":false}; "
    "\"installer\":\"name\"\n"
    "                                        in place of download_url offers an uploaded installer\n"
    "DELETE /admin/update                   offer no update\n"
    "PUT    /admin/installers/NAME          upload an installer (raw body); served at /installers/NAME,\n"
    "                                        the offer's manifest at NAME.manifest, its signature at\n"
    "                                        NAME.manifest.sig (uploaded files of those names win)\n"
    "GET    /admin/requests?limit=N&path=P  requests received (method, path, headers, status, time)\n"
    "DELETE /admin/requests                 forget them\n"
    "GET    /admin/tls                      TLS handshakes completed and resumed by the backend\n"
    "GET    /admin/error_reports            stored error report files\n";

// The handlers keep a pointer to this object, so it must outlive the server's use of them.
void AdminRoutes::install(httplib::Server& server)
{
    server.Get("/admin",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kHelp, "text/plain"); });
    server.Get("/admin/accounts", routeTo(this, &AdminRoutes::accounts));
    server.Get("/admin/status", routeTo(this, &AdminRoutes::status));
    server.Post("/admin/state", routeTo(this, &AdminRoutes::setState));
    server.Post("/admin/activity", routeTo(this, &AdminRoutes::setActivity));
    server.Get("/admin/update", routeTo(this, &AdminRoutes::showUpdate));
    server.Post("/admin/update", routeTo(this, &AdminRoutes::setUpdate));
    server.Delete("/admin/update", [this](const httplib::Request& req, httplib::Response& res) {
        m_offer.clear();
        showUpdate(req, res);
    });
    // The outer parentheses delimit the raw string; the inner pair captures the name, a single
    // path segment, for putInstaller().
    server.Put(R"(/admin/installers/([^/]+))", routeTo(this, &AdminRoutes::putInstaller));
    server.Get("/admin/requests", routeTo(this, &AdminRoutes::requests));
    server.Delete("/admin/requests", [this](const httplib::Request&, httplib::Response& res) {
        m_journal.clear();
        res.set_content(R"({"total":0,"requests":[]})", kJson);
    });
    server.Get("/admin/error_reports", routeTo(this, &AdminRoutes::errorReports));
}

void AdminRoutes::accounts(const httplib::Request&, httplib::Response& res)
{
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartArray();
    for (const Account& account : m_accounts.accounts())
        writeAccount(w, account);
    w.EndArray();
    res.set_content(buffer.GetString(), kJson);
}

void AdminRoutes::status(const httplib::Request& req, httplib::Response& res)
{
    // Without user_id the query means account 1. atoi() turns text such as "abc" into 0, which
    // ends in 404 unless an account 0 exists.
    const std::string user = req.has_param("user_id") ? req.get_param_value("user_id") : "1";
    const auto account = m_accounts.account(std::atoi(user.c_str()));
    if (!account)
        return answerError(res, 404, "unknown user_id");
    res.set_content(statusDocument(*account, m_certificates), kJson);
}

void AdminRoutes::setState(const httplib::Request& req, httplib::Response& res)
{
    rapidjson::Document body;
    if (!readJsonBody(req, res, body))
        return;
    StateChange change;
    // user_id falls back to 1. The other members stay empty when the body lacks them, and
    // AccountBook::setState() leaves those values alone, so a body with only "vpn_ip" changes just
    // the account's address.
    change.userId = intMember(body, "user_id").value_or(1);
    change.clientId = intMember(body, "client_id");
    change.vpnStatus = textMember(body, "vpn_status");
    change.clientName = textMember(body, "name");
    change.virtualIp = textMember(body, "virtual_ip");
    change.vpnIp = textMember(body, "vpn_ip");
    std::string error;
    if (!m_accounts.setState(change, error))
        return answerError(res, 400, error);
    // The account exists, since setState() succeeded and AccountBook never removes one, so the
    // optional can be dereferenced. It is read under a new lock and may already hold a later
    // change.
    res.set_content(statusDocument(*m_accounts.account(change.userId), m_certificates), kJson);
}

void AdminRoutes::setActivity(const httplib::Request& req, httplib::Response& res)
{
    rapidjson::Document body;
    if (!readJsonBody(req, res, body))
        return;
    const auto active = boolMember(body, "is_active");
    // is_active has no default, unlike user_id: a body of {"user_id":1} gets 400 rather than
    // switching the user off.
    if (!active)
        return answerError(res, 400, "expected {\"user_id\": number, \"is_active\": bool}");
    if (!m_accounts.setActive(intMember(body, "user_id").value_or(1), *active))
        return answerError(res, 404, "unknown user_id");
    res.set_content(*active ? R"({"is_active":true})" : R"({"is_active":false})", kJson);
}

void AdminRoutes::showUpdate(const httplib::Request&, httplib::Response& res)
{
    const auto offer = m_offer.current();
    res.set_content(offer ? UpdateOffer::document(*offer) : std::string("{}"), kJson);
}

void AdminRoutes::setUpdate(const httplib::Request& req, httplib::Response& res)
{
    rapidjson::Document body;
    if (!readJsonBody(req, res, body))
        return;
    UpdateOffer::Offer offer;
    const auto version = textMember(body, "latest_client_version");
    if (!version)
        return answerError(res, 400, "latest_client_version is needed");
    offer.latestClientVersion = *version;
    offer.friendlyName = textMember(body, "friendly_name").value_or("Dravik " + *version);
    offer.compulsoryUpgrade = boolMember(body, "compulsory_upgrade").value_or(false);
    // An installer name takes precedence over download_url, which is then ignored.
    if (const auto installer = textMember(body, "installer")) {
        // An empty path means the shelf has no such file, so it must be uploaded before it can be
        // offered.
        if (m_installers.pathOf(*installer).empty())
            return answerError(res, 404, "no such installer; upload it with PUT /admin/installers/NAME");
        // The URL leads back to BackendRoutes::installer(): "setup.exe" becomes the backend's URL
        // followed by "/installers/setup.exe". Keeping the name in the offer lets that method
        // answer for its manifest and signature as well.
        offer.downloadUrl = m_backendUrl + "/installers/" + *installer;
        offer.installer = *installer;
    } else {
        offer.downloadUrl = textMember(body, "download_url").value_or("");
    }
    // Reached only after the checks have passed, so a refused request keeps the previous offer.
    m_offer.set(offer);
    showUpdate(req, res);
}

void AdminRoutes::putInstaller(const httplib::Request& req, httplib::Response& res)
{
    const std::string name = req.matches[1];
    std::string error;
    if (!m_installers.put(name, req.body, error))
        return answerError(res, 400, error);
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("download_url");
    writeText(w, m_backendUrl + "/installers/" + name);
    w.EndObject();
    res.set_content(buffer.GetString(), kJson);
}

void AdminRoutes::requests(const httplib::Request& req, httplib::Response& res)
{
    // strtoul() gives 0 for text that is not a number, so "limit=abc" has the same effect as no
    // limit parameter.
    const size_t limit =
        req.has_param("limit")
            ? static_cast<size_t>(std::strtoul(req.get_param_value("limit").c_str(), nullptr, 10))
            : 0;
    // A missing path parameter arrives as an empty string.
    res.set_content(m_journal.toJson(limit, req.get_param_value("path")), kJson);
}

void AdminRoutes::errorReports(const httplib::Request&, httplib::Response& res)
{
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("folder");
    // The answer lists names without contents; the folder tells where to find the files.
    writeText(w, m_reports.folder());
    w.Key("files");
    w.StartArray();
    for (const std::string& name : m_reports.fileNames())
        writeText(w, name);
    w.EndArray();
    w.EndObject();
    res.set_content(buffer.GetString(), kJson);
}
