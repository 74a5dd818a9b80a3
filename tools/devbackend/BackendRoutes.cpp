/*
 * Answers the daemon's calls from the accounts, the offer, the report folder and the installer
 * shelf. The status, stop_session, client_version and is_active_client calls go through
 * authorize() first, which fills in the user and client IDs or has already answered 401. Installer
 * downloads come from the shelf or, for the installer on offer, as its manifest or signature.
 * answerError() gives failures one JSON form and serves AdminRoutes too.
 */
#include "BackendRoutes.h"

#include "JsonText.h"

#include "RouteHandler.h"

#include <fstream>
#include <memory>

namespace {
const char* const kJson = "application/json";
}

void answerError(httplib::Response& res, int status, const std::string& text)
{
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("error");
    writeText(w, text);
    w.EndObject();
    res.status = status;
    res.set_content(buffer.GetString(), kJson);
}

void BackendRoutes::install(httplib::Server& server)
{
    server.Get("/api/v1/status", routeTo(this, &BackendRoutes::status));
    server.Put("/api/v1/stop_session", routeTo(this, &BackendRoutes::stopSession));
    server.Post("/api/v1/client_version", routeTo(this, &BackendRoutes::clientVersion));
    server.Get("/api/v1/is_active_client", routeTo(this, &BackendRoutes::isActiveClient));
    server.Post("/api/error_report", routeTo(this, &BackendRoutes::errorReport));
    server.Get(R"(/installers/([^/]+))", routeTo(this, &BackendRoutes::installer));
}

bool BackendRoutes::authorize(const httplib::Request& req, httplib::Response& res, int& user,
                              int& client) const
{
    if (m_accounts.authorize(req.get_header_value("x-dv-user-id"), req.get_header_value("x-dv-client-id"),
                             req.get_header_value("x-dv-password"), user, client))
        return true;
    // One text covers every cause, so the answer does not tell which credential was wrong.
    answerError(res, 401, "unknown user, client or password");
    return false;
}

void BackendRoutes::status(const httplib::Request& req, httplib::Response& res)
{
    int user = 0;
    int client = 0;
    if (!authorize(req, res, user, client))
        return;
    const auto account = m_accounts.account(user);
    if (!account)
        return answerError(res, 401, "unknown user");
    res.set_content(statusDocument(*account, m_certificates), kJson);
}

void BackendRoutes::stopSession(const httplib::Request& req, httplib::Response& res)
{
    int user = 0;
    int client = 0;
    if (!authorize(req, res, user, client))
        return;
    // The result is ignored: a session that is already off gets 204 as well, so the daemon can
    // repeat the call.
    m_accounts.endSession(user, client);
    res.status = 204;
}

void BackendRoutes::clientVersion(const httplib::Request& req, httplib::Response& res)
{
    int user = 0;
    int client = 0;
    if (!authorize(req, res, user, client))
        return;
    rapidjson::Document body;
    body.Parse(req.body.data(), req.body.size());
    const auto version = textMember(body, "client_version");
    if (body.HasParseError() || !version)
        return answerError(res, 400, "expected {\"client_version\": text}");
    const auto document = m_offer.documentFor(*version);
    if (!document) {
        res.status = 204;
        return;
    }
    res.set_content(*document, kJson);
}

void BackendRoutes::isActiveClient(const httplib::Request& req, httplib::Response& res)
{
    int user = 0;
    int client = 0;
    if (!authorize(req, res, user, client))
        return;
    const auto account = m_accounts.account(user);
    res.set_content(account && account->active ? R"({"is_active":true})" : R"({"is_active":false})", kJson);
}

void BackendRoutes::errorReport(const httplib::Request& req, httplib::Response& res)
{
    if (req.get_header_value("Content-Type").rfind(kJson, 0) != 0)
        return answerError(res, 415, "expected content-type application/json");
    std::string error;
    const std::string name = m_reports.store(req.body, error);
    // An empty name is how store() reports failure; error then holds the reason.
    if (name.empty())
        return answerError(res, 400, error);
    res.status = 201;
}

void BackendRoutes::installer(const httplib::Request& req, httplib::Response& res)
{
    const std::string name = req.matches[1];
    const std::string path = m_installers.pathOf(name);
    // Files on the shelf come first; only a name the shelf lacks is tried as a manifest or
    // signature below.
    if (!path.empty()) {
        // Opening at the end makes tellg() below return the size. The shared pointer keeps the
        // stream open after this method returns, for as long as the server holds the provider.
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary | std::ios::ate);
        if (!*file)
            return answerError(res, 404, "installer unreadable");
        const auto size = static_cast<size_t>(file->tellg());
        file->seekg(0);
        res.set_content_provider(
            size, "application/octet-stream", [file](size_t offset, size_t length, httplib::DataSink& sink) {
                char chunk[64 * 1024];
                // The server calls again with a higher offset until size bytes are sent, so each
                // call seeks and delivers 64 KiB at most.
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(chunk, static_cast<std::streamsize>(std::min(length, sizeof chunk)));
                const auto got = file->gcount();
                // Returning false ends the transfer, for instance when the file has become shorter
                // since its size was taken.
                if (got <= 0)
                    return false;
                sink.write(chunk, static_cast<size_t>(got));
                return true;
            });
        return;
    }
    // The manifest of the installer on offer, for the offered version, and its signature.
    const auto offer = m_offer.current();
    // The strict comparison refuses a name that is only the suffix, such as ".manifest".
    const auto endsWith = [&name](const std::string& suffix) {
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const std::string manifestSuffix = ".manifest";
    const std::string signatureSuffix = ".manifest.sig";
    const bool wantsSignature = endsWith(signatureSuffix);
    // "setup.exe.manifest.sig" has 22 characters, and taking off 13 leaves "setup.exe". For a name
    // shorter than the suffix the subtraction wraps and substr() returns the whole name, which the
    // suffix test below then rules out.
    const std::string base =
        name.substr(0, name.size() - (wantsSignature ? signatureSuffix.size() : manifestSuffix.size()));
    // Only the installer now on offer gets this far, as its manifest needs the offered version.
    if ((wantsSignature || endsWith(manifestSuffix)) && offer && !offer->installer.empty() &&
        offer->installer == base) {
        const std::string manifest = m_installers.manifestOf(base, offer->latestClientVersion);
        // An empty manifest is not signed and falls through to the 404.
        const std::string content =
            wantsSignature && !manifest.empty() ? m_installers.sign(manifest) : manifest;
        if (!content.empty()) {
            res.set_content(content, wantsSignature ? "application/octet-stream" : "text/plain");
            return;
        }
    }
    answerError(res, 404, "no such installer");
}
