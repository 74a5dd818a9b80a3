// Status requests against an HTTPS backend on loopback, for speed and memory.
//
//   bench_status_requests [--sends N] [--url URL --ca FILE] [--user ID --client ID --password TEXT]
//       N (default 100000) status requests through one StatusRequest, one after another, with the
//       credential and status headers set before each send as the state poller does. Without --url an
//       HTTPS server in this process answers with a status document carrying certificates. Prints
//       requests per second and the resident set size after 1,000 and after N sends.
//
//   bench_status_requests --hung [--seconds S]
//       The state poller at its normal 1000 ms against a backend that accepts connections and never
//       answers, for S seconds (default 300). Prints transfers in flight and RSS every 10 s.
//
// Results go to standard error; the service's own log lines go to standard output.
#include "TestHttpsServer.h"
#include "backend/StatePinger.h"
#include "backend/StatusRequest.h"
#include "net/BackendConfig.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace {
// Takes the resident size from the kernel's own account of this process, so in the throughput run
// an in-process backend's memory is part of the figure. Returns -1 when the status file cannot be
// opened or has no such line.
long rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For a line "VmRSS:   51200 kB", dropping the 6 characters of the label and trimming
        // leaves "51200 kB"; the part before the space gives 51200.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The attribute has the compiler check each call's arguments against its format string. It sits on
// a separate declaration because GCC does not take it there on a definition.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string statusDocument()
{
    // Base64 text has no quotes, backslashes or line breaks, so it can be joined into the JSON
    // below without escaping. The same short text serves all three certificate fields.
    const std::string ca =
        QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n").toBase64().toStdString();
    return "{\"max_vpn_connections\":5,\"current_vpn_connections\":0,\"max_dravik_connections\":5,"
           "\"current_dravik_connections\":1,\"vpn_status\":\"off\",\"status_version\":\"bench-1\","
           "\"timestamp\":1,\"vpn_ip\":\"127.0.0.1\",\"connected_clients\":{\"1\":{\"name\":\"bench\","
           "\"virtual_ip\":null,\"vpn_status\":\"off\"}},\"root_certificate\":\"" +
           ca + "\",\"client_certificate\":\"" + ca + "\",\"private_key\":\"" + ca + "\"}";
}

// An HTTPS backend in this process that answers every status request with the same document.
class LocalBackend
{
public:
    // The order matters: the certificate files must exist before the SSL server is constructed
    // from them, and the handler and the port must be in place before the thread starts serving.
    // url() is meaningful only after this has returned true.
    bool start()
    {
        if (!TestHttpsServer::makeCertificates(m_dir.path()))
            return false;
        m_server =
            std::make_unique<httplib::SSLServer>((m_dir.path() + "/server.crt").toLocal8Bit().constData(),
                                                 (m_dir.path() + "/server.key").toLocal8Bit().constData());
        // httplib closes a kept-alive connection after a set number of requests. A limit above the
        // default 100,000 sends keeps repeated TLS handshakes out of the measured time.
        m_server->set_keep_alive_max_count(1000000);
        m_server->set_tcp_nodelay(true);
        const std::string body = statusDocument();
        // The handler outlives this function and runs on the server's threads, so it holds its own
        // copy of the document.
        m_server->Get("/api/v1/status", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            return false;
        // listen_after_bind() blocks for as long as the server runs, hence the thread.
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // Returning only once the server runs means the first request finds it serving, and the
        // destructor's stop() acts on a running server.
        while (!m_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    ~LocalBackend()
    {
        // The thread exists only if start() got as far as launching it; before that there may be
        // no server object either. It has to be joined here, because destroying a joinable
        // std::thread ends the program.
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QString caFile() const { return m_dir.path() + "/ca.crt"; }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = -1;
};

// A listening socket that is never accepted from: connections open, nothing is ever answered.
class SilentBackend
{
public:
    bool start()
    {
        // The kernel completes TCP handshakes for a listening socket by itself, so a client
        // connects and sends its TLS hello, then waits for a reply that never comes.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 4096) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        // The port was left at 0 for bind(), so the system chose one; getsockname() wrote it back
        // into the address in network byte order.
        m_port = ntohs(address.sin_port);
        return true;
    }
    ~SilentBackend()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Sends form a chain: the end of one request, good or bad, starts the next, so the bench never has
// two of its own under way. The exit code is 0 only if none failed.
int runThroughput(int sends)
{
    StatusRequest request;
    int done = 0;
    int failed = 0;
    long rssAt1000 = 0;
    QElapsedTimer clock;
    qint64 msAt1000 = 0;

    auto sendNext = [&] {
        request.addCredentialHeaders();
        request.setStatusHeader();
        request.send();
    };
    // Shared by both outcomes, so a failed request still counts towards the total and the run goes
    // on to its end.
    auto ended = [&] {
        ++done;
        // The growth figure starts here rather than at zero, which leaves out what start-up and
        // the first requests allocate once.
        if (done == 1000) {
            rssAt1000 = rssKiB();
            msAt1000 = clock.elapsed();
            report("bench: after %d sends: RSS %ld KiB, in flight %d", done, rssAt1000,
                   request.transfersInFlight());
        }
        if (done == sends) {
            QCoreApplication::quit();
            return;
        }
        sendNext();
    };
    QObject::connect(&request, &Request::sig_RequestSucceeded, ended);
    QObject::connect(&request, &Request::sig_RequestFailed, [&](QNetworkReply::NetworkError) {
        ++failed;
        ended();
    });

    clock.start();
    // The first send is queued to run inside the event loop, because a quit() called before exec()
    // would have no effect.
    QTimer::singleShot(0, sendNext);
    QCoreApplication::exec();
    // Let the last reply be released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const qint64 ms = clock.elapsed();
    const long rssEnd = rssKiB();
    report("bench: after %d sends: RSS %ld KiB, in flight %d", done, rssEnd, request.transfersInFlight());
    // With 100,000 sends in 50,000 ms the first rate is 2,000 requests/s. If the first 1,000 took
    // 1,000 ms, the second is 99,000 sends over 49,000 ms, about 2,020. The qMax avoids dividing
    // by zero when the last send is also the 1,000th.
    report("bench: %d sends (%d failed) in %.1f s: %.0f requests/s (%.0f requests/s after the first 1,000)",
           done, failed, ms / 1000.0, done * 1000.0 / ms,
           (done - 1000) * 1000.0 / qMax<qint64>(1, ms - msAt1000));
    report("bench: RSS growth from 1,000 to %d sends: %ld KiB", done, rssEnd - rssAt1000);
    return failed == 0 ? 0 : 1;
}

// Only watches: the poller sends on its own timing, while a second timer samples its request
// object. The result is 0 whatever the figures are, as they are meant to be read.
int runHung(int seconds)
{
    StatePinger* pinger = StatePinger::instance();
    Request* request = pinger->request();
    int failures = 0;
    int maxInFlight = 0;
    QObject::connect(request, &Request::sig_RequestFailed, [&](QNetworkReply::NetworkError) { ++failures; });

    QElapsedTimer clock;
    clock.start();
    QTimer sampler;
    // In-flight counts are sampled once a second, so the maximum is the highest sample; a shorter
    // peak between two samples does not show.
    sampler.setInterval(1000);
    int tick = 0;
    long rssAt10 = 0;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++tick;
        maxInFlight = qMax(maxInFlight, request->transfersInFlight());
        if (tick % 10 == 0) {
            const long rss = rssKiB();
            // The sample at 10 s is the baseline for the growth printed at the end.
            if (tick == 10)
                rssAt10 = rss;
            report("bench: %4d s: in flight %d (max %d), aborted %d, RSS %ld KiB", tick,
                   request->transfersInFlight(), maxInFlight, failures, rss);
        }
        if (tick >= seconds)
            QCoreApplication::quit();
    });
    pinger->start();
    sampler.start();
    QCoreApplication::exec();
    pinger->stop();
    const long rssEnd = rssKiB();
    report("bench: %d s against a silent backend: max in flight %d, ended as failures %d, RSS %ld KiB "
           "(growth since 10 s: %ld KiB)",
           seconds, maxInFlight, failures, rssEnd, rssEnd - rssAt10);
    return 0;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sends("sends", "Status requests to send.", "n", "100000");
    const QCommandLineOption url("url", "Base URL of a running backend.", "url");
    const QCommandLineOption ca("ca", "CA file of that backend.", "file");
    const QCommandLineOption user("user", "User ID.", "id", "1");
    const QCommandLineOption client("client", "Client ID.", "id", "1");
    const QCommandLineOption password("password", "Password.", "text", "dev-password");
    const QCommandLineOption hung("hung", "Poll a backend that never answers.");
    const QCommandLineOption seconds("seconds", "Duration of --hung.", "s", "300");
    parser.addOptions({sends, url, ca, user, client, password, hung, seconds});
    parser.process(app);

    QTemporaryDir folders;
    // Set before the data store is first asked for below, and the temporary folder lives until
    // main returns, so it outlasts the run.
    qputenv("XDG_DATA_HOME", (folders.path() + "/data").toLocal8Bit());
    qputenv("DRAVIK_COMMON_APPDATA", (folders.path() + "/common").toLocal8Bit());

    // Both live in main so that the chosen one keeps serving until the run returns. The one that
    // is not started holds no thread or socket to release.
    LocalBackend local;
    SilentBackend silent;
    // --hung is tested first and so wins over --url when both are given.
    if (parser.isSet(hung)) {
        if (!silent.start())
            return 2;
        qputenv("DRAVIK_BACKEND_URL", silent.url().toUtf8());
    } else if (parser.isSet(url)) {
        qputenv("DRAVIK_BACKEND_URL", parser.value(url).toUtf8());
        if (parser.isSet(ca))
            qputenv("DRAVIK_BACKEND_CA", parser.value(ca).toLocal8Bit());
    } else {
        if (!local.start())
            return 2;
        qputenv("DRAVIK_BACKEND_URL", local.url().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", local.caFile().toLocal8Bit());
    }
    // Comes after the branches above because they put the backend's address into the environment.
    // Exit code 2 stands for a failed set-up, 1 for failed requests.
    if (!applyBackendDevelopmentSettings())
        return 2;
    LocalStateHolder::create(parser.value(user).toInt(), parser.value(client).toInt(),
                             parser.value(password));
    DataStore::instance();

    if (parser.isSet(hung))
        return runHung(parser.value(seconds).toInt());
    return runThroughput(parser.value(sends).toInt());
}
