#include "DevBackend.h"

#include <QDateTime>
#include <QDir>
#include <QString>

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace {
const char* const kLoopback = "127.0.0.1";

// Binds to the given port, or to a free one when it is 0; returns the port or -1.
int bindLoopback(httplib::Server& server, int port)
{
    if (port == 0)
        return server.bind_to_any_port(kLoopback);
    return server.bind_to_port(kLoopback, port) ? port : -1;
}

// The server notes the connection's addresses among the headers; they were not sent.
bool isConnectionNote(const std::string& name)
{
    return name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port";
}

void tune(httplib::Server& server)
{
    // The daemon keeps several connections open at once; keep them alive as a production front end
    // would (a minute or more). A second connection, opened when two polls meet, is then reused at
    // their next meeting rather than dropped in between and made again with a new handshake.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(60);
    server.set_payload_max_length(64 * 1024 * 1024);
    // Small answers on kept-alive connections: without this each one waits for delayed ACKs.
    server.set_tcp_nodelay(true);
}

// GET /admin/tls: the TLS handshakes that the HTTPS backend completed, and how many of them resumed
// an earlier session, so that connection reuse by a client can be seen.
void installTlsCount(httplib::Server& admin, SSL_CTX* context)
{
    admin.Get("/admin/tls", [context](const httplib::Request&, httplib::Response& res) {
        const std::string body = "{\"handshakes\":" + std::to_string(SSL_CTX_sess_accept_good(context)) +
                                 ",\"resumed\":" + std::to_string(SSL_CTX_sess_hits(context)) + "}";
        res.set_content(body, "application/json");
    });
}
} // namespace

DevBackend::DevBackend(const Settings& settings) : m_settings(settings) {}

DevBackend::~DevBackend()
{
    stop();
}

bool DevBackend::start(std::string& error, std::string& warnings)
{
    if (m_settings.accountsFile.empty())
        m_accounts.addDefaultAccount(m_settings.password);
    else if (!m_accounts.load(m_settings.accountsFile, error))
        return false;

    std::string problem;
    if (!m_certificates.load(m_settings.vpnCertificates, problem))
        warnings += "status documents carry no certificates: " + problem + "\n";
    if (!m_signer.load(m_settings.signingKey, problem))
        warnings += "installers are served unsigned: " + problem + "\n";

    const QDir data(QString::fromStdString(m_settings.dataFolder));
    m_reports =
        std::make_unique<ErrorReportFolder>(data.filePath(QStringLiteral("error_reports")).toStdString());
    m_installers =
        std::make_unique<InstallerShelf>(data.filePath(QStringLiteral("installers")).toStdString(), m_signer);

    m_server =
        std::make_unique<httplib::SSLServer>(m_settings.certificateFile.c_str(), m_settings.keyFile.c_str());
    if (!m_server->is_valid()) {
        error = "cannot use the HTTPS certificate " + m_settings.certificateFile + " with key " +
                m_settings.keyFile;
        return false;
    }
    m_admin = std::make_unique<httplib::Server>();
    tune(*m_server);
    tune(*m_admin);

    m_port = bindLoopback(*m_server, m_settings.port);
    m_adminPort = m_port > 0 ? bindLoopback(*m_admin, m_settings.adminPort) : -1;
    if (m_port <= 0 || m_adminPort <= 0) {
        error = "cannot listen on 127.0.0.1 port " +
                std::to_string(m_port <= 0 ? m_settings.port : m_settings.adminPort);
        return false;
    }

    const std::string url = "https://" + std::string(kLoopback) + ":" + std::to_string(m_port);
    m_backendRoutes =
        std::make_unique<BackendRoutes>(m_accounts, m_offer, *m_reports, *m_installers, m_certificates);
    m_adminRoutes = std::make_unique<AdminRoutes>(m_accounts, m_offer, m_journal, *m_reports, *m_installers,
                                                  m_certificates, url);
    m_backendRoutes->install(*m_server);
    m_adminRoutes->install(*m_admin);
    installTlsCount(*m_admin, m_server->ssl_context());

    m_server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        RequestJournal::Entry entry;
        entry.time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        entry.method = req.method;
        entry.path = req.path;
        entry.status = res.status;
        for (const auto& header : req.headers) {
            std::string name = header.first;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!isConnectionNote(name))
                entry.headers.emplace(name, header.second);
        }
        m_journal.record(std::move(entry));
    });

    m_serverThread = std::thread([this] { m_server->listen_after_bind(); });
    m_adminThread = std::thread([this] { m_admin->listen_after_bind(); });
    return true;
}

void DevBackend::stop()
{
    for (auto* server : {static_cast<httplib::Server*>(m_server.get()), m_admin.get()}) {
        if (server)
            server->stop();
    }
    if (m_serverThread.joinable())
        m_serverThread.join();
    if (m_adminThread.joinable())
        m_adminThread.join();
}
