/*
 * Makes a throwaway CA and server certificate, then runs an httplib TLS server with them. The
 * constructor prepares the files, the server and two recording hooks; start() binds a port and
 * launches the listening thread, and stop() ends and joins it. The first hook adds a request to
 * m_requests and the second fills in its body, both under m_mutex because the worker threads and
 * the test share that list.
 */
#include "TestHttpsServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <httplib.h>

#include <chrono>

namespace {
bool runOpenssl(const QStringList& args, const QString& dir)
{
    QProcess p;
    // The callers pass bare file names, which resolve against this folder.
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished() is also false when the program could not be started, so a missing tool
    // ends here too.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAll().constData());
        return false;
    }
    return true;
}

// The -nodes option leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
const QStringList kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
} // namespace

bool TestHttpsServer::makeCertificates(const QString& folder)
{
    QFile ext(QDir(folder).filePath("server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // Names under dravik.test let tests reach the server by a host name of their own (curl answers
    // "localhost" itself, without the resolver).
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.dravik.test\nbasicConstraints=CA:FALSE\n");
    ext.close();
    // The order matters: the last step signs server.csr with the CA's key and needs the files of
    // both earlier ones. It also adds the names from server.ext, as the request carries only a
    // subject.
    return runOpenssl(QStringList{"req", "-x509"} + kEcKey +
                          QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "3", "-subj",
                                      "/CN=Dravik Test CA"},
                      folder) &&
           runOpenssl(
               QStringList{"req"} + kEcKey +
                   QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
               folder) &&
           runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                       "-CAcreateserial", "-out", "server.crt", "-days", "3", "-extfile", "server.ext"},
                      folder);
}

TestHttpsServer::TestHttpsServer(bool untrusted)
{
    const QString dir = m_dir.path();
    if (!makeCertificates(dir))
        qFatal("TestHttpsServer: could not make certificates");
    QString cert = QDir(dir).filePath("server.crt");
    QString key = QDir(dir).filePath("server.key");
    if (untrusted) {
        // A self-signed certificate for the same names, unknown to the test CA.
        if (!runOpenssl(QStringList{"req", "-x509"} + kEcKey +
                            QStringList{"-keyout", "self.key", "-out", "self.crt", "-days", "3", "-subj",
                                        "/CN=127.0.0.1", "-addext",
                                        "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                        dir))
            qFatal("TestHttpsServer: could not make the untrusted certificate");
        cert = QDir(dir).filePath("self.crt");
        key = QDir(dir).filePath("self.key");
    }
    m_server =
        std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
    m_server->set_tcp_nodelay(true);
    // A request is recorded when it arrives (so a request whose answer never comes is seen too);
    // its body is added once the handler has read it, before the answer goes out. One request is
    // handled start to end on one worker thread.
    static thread_local int s_current = -1;
    static thread_local quint64 s_generation = 0;
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        Received r;
        r.method = QString::fromStdString(req.method);
        r.path = QString::fromStdString(req.path);
        // The map holds one value per name, so a header sent twice leaves a single entry.
        for (const auto& h : req.headers)
            r.headers.insert(QString::fromStdString(h.first).toLower(), QString::fromStdString(h.second));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken before the append, so it is the new entry's index: with two requests recorded, the
        // third gets 2.
        s_current = m_requests.size();
        s_generation = m_generation;
        m_requests.append(r);
        // Unhandled lets the request go on to the registered handlers.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_server->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An index from before clearRequests() may now belong to another request. If request A is
        // entry 0 of generation 0 and the list is cleared, request B becomes entry 0 of generation
        // 1; the comparison keeps A's body out of B's entry.
        if (s_current >= 0 && s_generation == m_generation && s_current < m_requests.size())
            m_requests[s_current].body = QByteArray::fromStdString(req.body);
        s_current = -1;
    });
}

TestHttpsServer::~TestHttpsServer()
{
    stop();
}

httplib::SSLServer& TestHttpsServer::server()
{
    return *m_server;
}

bool TestHttpsServer::start()
{
    // Binding happens before the thread starts, so baseUrl() has the real port by the time start()
    // returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 5000 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void TestHttpsServer::stop()
{
    // The thread is not joinable before start() or after an earlier stop(), so repeated calls, the
    // destructor's included, do nothing.
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

QString TestHttpsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QString TestHttpsServer::caFile() const
{
    return QDir(m_dir.path()).filePath("ca.crt");
}

QList<TestHttpsServer::Received> TestHttpsServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, which later requests do not change.
    return m_requests;
}

void TestHttpsServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    ++m_generation;
}
