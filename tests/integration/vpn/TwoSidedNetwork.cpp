/*
 * Builds a small routed network out of Linux namespaces and runs a real openvpn server in it,
 * mostly by calling the ip tool. setUp comes first: it moves the process into its own namespaces
 * and records the name of the server's, which onServer then puts before each command meant for
 * that side. Commands without that prefix run on the client side, since child processes inherit
 * the caller's namespaces. The chosen subnet is kept in m_side, so a move of the link knows which
 * address and gateway come next. The destructor stops the processes before it deletes the server's
 * namespace.
 */
#include "TwoSidedNetwork.h"

#include "VpnTestCertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <QFile>

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>

namespace {
const char* const kServerLink = "dvs0";

// The two ends of the client's link: its address and the router's.
struct ClientSide
{
    const char* address;
    const char* gateway;
};
// Indexed by m_side. The server's end of the link holds both gateways from the start, so a move
// changes only the client's end.
const ClientSide kSides[] = {{"10.77.0.2", "10.77.0.1"}, {"10.78.0.2", "10.78.0.1"}};

// Runs a command to its end and reports success only for a normal exit with code 0. Output and
// errors share one channel, so the error text carries whatever the tool printed. A program that
// cannot be started also ends up in the "did not finish" branch, because waitForFinished returns
// false for it too.
bool run(const QStringList& command, QString& error, int timeoutMs = 30000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed process to be gone, since a QProcess must not be destroyed while it
        // still runs.
        process.waitForFinished();
        error = command.join(' ') + QStringLiteral(": did not finish");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = command.join(' ') + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

QString slash24(const char* address)
{
    return QString::fromLatin1(address) + QStringLiteral("/24");
}
} // namespace

// The responders are killed outright, while the server gets ten seconds to end on SIGTERM before
// it is killed. Deleting a namespace's name does not end the processes inside, and they would keep
// the namespace alive, so they go first. After a setUp that failed early there is no server or
// name, and those steps are skipped.
TwoSidedNetwork::~TwoSidedNetwork()
{
    for (const std::unique_ptr<QProcess>& responder : m_responders) {
        responder->kill();
        responder->waitForFinished(5000);
    }
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(10000))
            m_server.kill();
        m_server.waitForFinished(5000);
    }
    m_serverLog.reset();
    QString ignored;
    if (!m_serverNamespace.isEmpty())
        run({"ip", "netns", "del", m_serverNamespace}, ignored);
}

// Valid only once m_serverNamespace is set. "ip netns exec" replaces itself with the command, so
// signals sent to the started process reach the command itself.
QStringList TwoSidedNetwork::onServer(const QStringList& command) const
{
    return QStringList{"ip", "netns", "exec", m_serverNamespace} + command;
}

bool TwoSidedNetwork::ip(const QStringList& arguments, QString& error)
{
    return run(QStringList{"ip"} + arguments, error);
}

bool TwoSidedNetwork::setUp(const VpnTestCertificates& certificates, int pingSeconds, int pingRestartSeconds,
                            QString& error)
{
    // Needs the rights of an administrator. unshare moves only the calling thread, so a thread
    // started earlier would stay in the old network.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        error = QStringLiteral("cannot make network and mount namespaces: ") + qt_error_string(errno);
        return false;
    }
    // Nothing mounted here reaches the machine; /etc/resolv.conf becomes a file of the test's.
    const QString resolvConf = m_files.filePath(QStringLiteral("resolv.conf"));
    QFile file(resolvConf);
    if (!m_files.isValid() || !file.open(QIODevice::WriteOnly) || file.write(kOriginalResolvConf) < 0) {
        error = QStringLiteral("cannot write the test's resolv.conf");
        return false;
    }
    // Closing writes out the buffered text, so readers of the mounted file see it from the start.
    file.close();
    // The order matters: a new mount namespace can still share mount events with the one it was
    // copied from. Making the whole tree private first keeps the bind mount from spreading back to
    // the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolvConf.toLocal8Bit().constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        error = QStringLiteral("cannot give the test a resolv.conf of its own: ") + qt_error_string(errno);
        return false;
    }
    const QString name = QStringLiteral("dvsides-%1").arg(QCoreApplication::applicationPid());
    // One left behind by a killed run of the same process number goes first.
    QString ignored;
    run({"ip", "netns", "del", name}, ignored);
    if (!run({"ip", "netns", "add", name}, error))
        return false;
    // Stored only after the namespace was made, so the destructor never deletes one that this
    // object did not create. The commands below need it already.
    m_serverNamespace = name;
    const QString client = QLatin1String(kClientLink);
    const QStringList setup[] = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", client, "type", "veth", "peer", "name", kServerLink, "netns", name},
        {"ip", "addr", "add", slash24(kSides[0].address), "dev", client},
        {"ip", "link", "set", client, "up"},
        {"ip", "route", "add", "default", "via", kSides[0].gateway},
        {"ip", "route", "add", "unreachable", "10.209.0.0/16"},
        {"ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", client, "nodad"},
        {"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"},
        onServer({"ip", "link", "set", "lo", "up"}),
        onServer({"ip", "addr", "add", QString::fromLatin1(kServerAddress) + "/32", "dev", "lo"}),
        onServer({"ip", "addr", "add", slash24(kSides[0].gateway), "dev", kServerLink}),
        onServer({"ip", "addr", "add", slash24(kSides[1].gateway), "dev", kServerLink}),
        onServer({"ip", "-6", "addr", "add", "2001:db8:77::1/64", "dev", kServerLink, "nodad"}),
        onServer({"ip", "-6", "addr", "add", QString::fromLatin1(kServerIpv6Address) + "/128", "dev", "lo"}),
        onServer({"ip", "link", "set", kServerLink, "up"}),
    };
    for (const QStringList& command : setup) {
        if (!run(command, error))
            return false;
    }

    m_server.setProcessChannelMode(QProcess::MergedChannels);
    // Attached before the start so that it is in place when the first output comes.
    m_serverLog = std::make_unique<LogCapture>(m_server);
    const QStringList server = onServer({"openvpn",
                                         "--server",
                                         "10.209.0.0",
                                         "255.255.255.0",
                                         "--topology",
                                         "subnet",
                                         "--dev",
                                         "dvsrvtun",
                                         "--dev-type",
                                         "tun",
                                         "--proto",
                                         "udp",
                                         "--local",
                                         kServerAddress,
                                         "--port",
                                         "28282",
                                         "--ca",
                                         certificates.caCertificate(),
                                         "--cert",
                                         certificates.serverCertificate(),
                                         "--key",
                                         certificates.serverKey(),
                                         "--dh",
                                         "none",
                                         "--comp-lzo",
                                         "--keepalive",
                                         QString::number(pingSeconds),
                                         QString::number(pingRestartSeconds),
                                         "--push",
                                         "redirect-gateway def1",
                                         "--push",
                                         QStringLiteral("dhcp-option DNS ") + kPushedDnsServer,
                                         "--push",
                                         QStringLiteral("dhcp-option DOMAIN ") + kPushedDomain,
                                         "--verb",
                                         "3"});
    m_server.start(server.first(), server.mid(1));
    // The server counts as ready only when it prints this line; a started process alone may still
    // fail on its options or its device.
    if (m_serverLog->waitFor("Initialization Sequence Completed", 0, 20000) < 0) {
        error = QStringLiteral("the openvpn server did not start: ") + m_serverLog->dump().right(2000);
        return false;
    }
    return true;
}

// Addresses and routes are put back after the link is up, because routes through a link go when it
// is taken down and cannot be added before it is back. "replace" works whether or not the entry
// exists. A failure part way leaves the link as it is at that point.
bool TwoSidedNetwork::moveLink(int downMs, bool newAddress, QString& error)
{
    const QString client = QLatin1String(kClientLink);
    if (!ip({"link", "set", client, "down"}, error))
        return false;
    // qWait keeps the event loop running, so code under test in this process can notice the
    // outage.
    QTest::qWait(downMs);
    if (newAddress) {
        m_side = 1 - m_side;
        if (!ip({"addr", "flush", "dev", client}, error) ||
            !ip({"addr", "add", slash24(kSides[m_side].address), "dev", client}, error))
            return false;
    }
    // A link taken down loses its IPv6 addresses.
    return ip({"link", "set", client, "up"}, error) &&
           ip({"-6", "addr", "replace", "2001:db8:77::2/64", "dev", client, "nodad"}, error) &&
           ip({"route", "replace", "default", "via", kSides[m_side].gateway}, error) &&
           ip({"-6", "route", "replace", "default", "via", "2001:db8:77::1"}, error);
}

bool TwoSidedNetwork::answersIpv6()
{
    QString ignored;
    return run({"ping", "-6", "-c", "1", "-W", "0.5", kServerIpv6Address}, ignored, 5000);
}

bool TwoSidedNetwork::answers()
{
    QString ignored;
    // A tenth of a second is plenty for an answer from the next namespace, and keeps the time of a try
    // short while the tunnel is down.
    return run({"ping", "-c", "1", "-W", "0.1", kServerTunnelAddress}, ignored, 5000);
}

// The limit is checked only before each try, so the result can lie a little above it: with a limit
// of 1000, a try begun at 990 that is answered at 1030 returns 1030. A limit of 0 returns -1
// without a ping. Time counts from the call, so call it right after the event to be measured.
qint64 TwoSidedNetwork::msUntilTraffic(int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        if (answers())
            return clock.elapsed();
        QTest::qWait(20);
    }
    return -1;
}

bool TwoSidedNetwork::startDnsResponder(const QString& address, const QString& answer,
                                        const QString& countFile, QString& error)
{
    // The variable must hold the root of the source tree, as the script is looked up below it.
    const QString script =
        qEnvironmentVariable("DRAVIK_SOURCE_DIR") + "/tests/integration/vpn/dns_responder.py";
    auto responder = std::make_unique<QProcess>();
    const QStringList command = onServer({"python3", script, address, answer, countFile});
    responder->setProcessChannelMode(QProcess::ForwardedChannels);
    responder->start(command.first(), command.mid(1));
    // The appearance of countFile is taken as the sign that the responder is ready, so the path
    // should not exist beforehand. The wait also ends when the process dies, and the last check
    // tells the two apart. On failure the local pointer destroys the process, which kills it.
    if (!responder->waitForStarted(5000) ||
        !QTest::qWaitFor(
            [&] { return QFile::exists(countFile) || responder->state() == QProcess::NotRunning; }, 10000) ||
        responder->state() != QProcess::Running) {
        error = QStringLiteral("the DNS responder on %1 did not start").arg(address);
        return false;
    }
    // From here the object owns the process and the destructor stops it.
    m_responders.push_back(std::move(responder));
    return true;
}

// Runs on the client side and returns as soon as the process has started, not when the tunnel is
// up. The caller owns the process and has to end it.
bool TwoSidedNetwork::startPlainClient(const VpnTestCertificates& certificates, QProcess& client)
{
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start("openvpn", {"--client",
                             "--dev",
                             "tun",
                             "--proto",
                             "udp",
                             "--remote",
                             kServerAddress,
                             "28282",
                             "--resolv-retry",
                             "infinite",
                             "--nobind",
                             "--persist-key",
                             "--persist-tun",
                             "--ca",
                             certificates.caCertificate(),
                             "--cert",
                             certificates.clientCertificate(),
                             "--key",
                             certificates.clientKey(),
                             "--remote-cert-tls",
                             "server",
                             "--comp-lzo",
                             "--verb",
                             "3"});
    return client.waitForStarted(10000);
}
