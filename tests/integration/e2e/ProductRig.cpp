/*
 * Runs the backend and the daemon as child processes with their data in one temporary folder, and
 * lets a test steer and inspect them. startBackend comes before startDaemon and admin, because it
 * reads from the backend's ready line the ports that both need. Credentials go through a named
 * mapping whose name the daemon receives in its environment. Calls report failure by their return
 * value, and whatever was started keeps running until it is stopped or the rig is destroyed.
 */
#include "ProductRig.h"

#include "CredentialWriter.h"
#include "DaemonClient.h"
#include "platform/SharedMapping.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <sched.h>

namespace {
constexpr int kStartMs = 15000;
constexpr int kStopMs = 10000;
// startDaemon looks for this port in hexadecimal, 2208, so the two must change together.
constexpr quint16 kClientPort = 8712;
constexpr int kClientMs = 5000;

QString buildDir()
{
    return qEnvironmentVariable("DRAVIK_BUILD_DIR");
}

// SIGTERM lets the process end in its own way; SIGKILL follows if it is still there after kStopMs.
// The worst case is therefore two full waits.
void terminate(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(kStopMs)) {
        process.kill();
        process.waitForFinished(kStopMs);
    }
}
} // namespace

// Process id and random number keep the mapping name apart from those of other rigs, including
// rigs running at the same time.
ProductRig::ProductRig()
    : m_devCerts(buildDir() + QStringLiteral("/dev")),
      m_mappingName(QStringLiteral("DravikE2e-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(QRandomGenerator::global()->generate()))
{
    for (const char* folder : {"data", "common", "config", "backend"})
        QDir(m_dir.path()).mkpath(QLatin1String(folder));
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    // The backend's standard output stays readable here, since startBackend parses its ready line;
    // its errors go straight to the test's own error output.
    m_backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

ProductRig::~ProductRig()
{
    if (QTest::currentTestFailed()) {
        const QStringList log = m_daemonLog.entries();
        qWarning("last lines of the daemon's output:\n%s",
                 qPrintable(log.mid(qMax(0, log.size() - 60)).join(QLatin1Char('\n'))));
    }
    // The tunnels must be listed while the daemon lives: afterwards its process id is gone, and
    // orphaned children have a new parent.
    const QList<qint64> tunnels = openvpnChildren();
    terminate(m_daemon);
    terminate(m_backend);
    for (qint64 pid : tunnels)
        ::kill(pid_t(pid), SIGTERM);
    (void)QTest::qWaitFor(
        [&] {
            // The tunnels are not children of this process and cannot be waited for directly, so
            // their /proc entries are polled until they vanish or kStopMs is over.
            return std::none_of(tunnels.begin(), tunnels.end(), [](qint64 pid) {
                return QFile::exists(QStringLiteral("/proc/%1").arg(pid));
            });
        },
        kStopMs);
    platform::removeNamedMapping(m_mappingName);
}

// Call this before starting other threads or processes: the new namespace applies to the calling
// thread and to what it starts later. Loopback is down in a fresh namespace, and without bringing
// it up the rig's local connections would fail.
bool ProductRig::enterPrivateNetwork(QString& error)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        error = QStringLiteral("cannot create a network namespace (needs root): ") + qt_error_string(errno);
        return false;
    }
    QProcess ip;
    ip.start(QStringLiteral("ip"), {"link", "set", "lo", "up"});
    if (!ip.waitForFinished(kStopMs) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
        error =
            QStringLiteral("ip link set lo up failed: ") + QString::fromLocal8Bit(ip.readAllStandardError());
        return false;
    }
    return true;
}

// Lies below the folder that startDaemon passes as XDG_DATA_HOME; commonFolder does the same for
// DRAVIK_COMMON_APPDATA.
QString ProductRig::appDataFolder() const
{
    return m_dir.filePath(QStringLiteral("data/Dravik"));
}

QString ProductRig::commonFolder() const
{
    return m_dir.filePath(QStringLiteral("common/Dravik"));
}

bool ProductRig::startBackend(const QList<Account>& accounts, int port, const QString& certs)
{
    // Admin port 0 leaves the choice to the system, so the real number is known only from the
    // ready line.
    QStringList arguments{"--port",       QString::number(port),
                          "--admin-port", "0",
                          "--certs",      certs.isEmpty() ? m_devCerts : certs,
                          "--data",       m_dir.filePath("backend")};
    if (!accounts.isEmpty()) {
        QJsonArray list;
        for (const Account& account : accounts) {
            QJsonArray clients;
            for (int client : account.clients)
                clients.append(QJsonObject{{"client_id", client}});
            list.append(QJsonObject{
                {"user_id", account.userId}, {"password", account.password}, {"clients", clients}});
        }
        // The file object goes out of scope before the backend starts, which flushes and closes
        // it, so the backend finds complete JSON.
        QFile file(m_dir.filePath("accounts.json"));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QJsonDocument(QJsonObject{{"accounts", list}}).toJson()) < 0)
            return false;
        arguments << "--accounts" << file.fileName();
    }
    m_backend.start(buildDir() + QStringLiteral("/dv-devbackend"), arguments);
    if (!m_backend.waitForStarted(kStartMs))
        return false;
    // The wait also ends when the backend dies, hence the second look for a line: without it an
    // early exit would pass as readiness.
    if (!QTest::qWaitFor([this] { return m_backend.canReadLine() || m_backend.state() != QProcess::Running; },
                         kStartMs) ||
        !m_backend.canReadLine())
        return false;
    const QString ready = QString::fromUtf8(m_backend.readLine());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("backend https://127.0.0.1:(\\d+) admin (http://127.0.0.1:\\d+)"))
            .match(ready);
    if (!m.hasMatch())
        return false;
    // The first capture is the bare port, from which startDaemon builds its URL; the second is the
    // whole base address, to which admin() appends its paths.
    m_backendPort = m.captured(1).toInt();
    m_admin = m.captured(2);
    return true;
}

// The stored port and admin address remain set; the next successful startBackend replaces them.
void ProductRig::stopBackend()
{
    terminate(m_backend);
}

bool ProductRig::startDaemon(const QStringList& extraEnvironment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
    env.insert("XDG_CONFIG_HOME", configFolder());
    env.insert("DRAVIK_COMMON_APPDATA", m_dir.filePath("common"));
    env.insert("DRAVIK_BACKEND_URL", m_daemonBackendUrl.isEmpty()
                                         ? QStringLiteral("https://127.0.0.1:%1").arg(m_backendPort)
                                         : m_daemonBackendUrl);
    // The authority comes from the rig's own certificates even if startBackend was given another
    // folder.
    env.insert("DRAVIK_BACKEND_CA", m_devCerts + QStringLiteral("/ca.crt"));
    env.insert("DRAVIK_TEST_CREDENTIAL_MAPPING", m_mappingName);
    // Downloaded installers and crash-dump folders land in the rig's folder, not the machine's /tmp.
    QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
    env.insert("TMPDIR", m_dir.filePath("tmp"));
    // Applied last, so a test can override any variable set above. The split is at the first
    // equals sign: "A=b=c" sets A to "b=c".
    for (const QString& setting : extraEnvironment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    m_daemon.setProcessEnvironment(env);
    m_daemon.setWorkingDirectory(m_dir.path());
    m_daemon.start(buildDir() + QStringLiteral("/DvDaemon"), {"-e"});
    if (!m_daemon.waitForStarted(kStartMs))
        return false;
    // Serving once the client port listens; connecting to find out would count as a client.
    return QTest::qWaitFor(
        [this] {
            // The kernel lists sockets in hexadecimal: 0100007F is the loopback address in
            // little-endian order, 2208 is 8712 and state 0A means listening. If the daemon dies,
            // the condition stays false and the call fails after the full kStartMs.
            QFile tcp(QStringLiteral("/proc/net/tcp"));
            return m_daemon.state() == QProcess::Running && tcp.open(QIODevice::ReadOnly) &&
                   tcp.readAll().contains(" 0100007F:2208 00000000:0000 0A ");
        },
        kStartMs);
}

// A running backend is reused. The credentials are written before the daemon starts, and a client
// then connects once and closes, leaving the daemon without a client of the rig.
bool ProductRig::startSignedInSession(QString& error)
{
    if (m_backend.state() != QProcess::Running && !startBackend()) {
        error = QStringLiteral("the backend did not start");
        return false;
    }
    if (!writeCredentials(1, 1, QStringLiteral("dev-password"))) {
        error = QStringLiteral("the credentials were not written");
        return false;
    }
    if (!startDaemon()) {
        error = QStringLiteral("the daemon did not start");
        return false;
    }
    DaemonClient client;
    QString greeting;
    if (!client.open(kClientPort, kClientMs, greeting, error))
        return false;
    client.close(kClientMs);
    return true;
}

// True means that the daemon was still running and ended by itself on SIGTERM. An earlier exit,
// death by a signal or a forced kill gives false; the exit code is not examined.
bool ProductRig::stopDaemon()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return false;
    terminate(m_daemon);
    return m_daemon.exitStatus() == QProcess::NormalExit;
}

// Returns the HTTP status, or -1 if no answer came within kStopMs or the reply carries no status.
// On a timeout `reply` is left untouched.
int ProductRig::admin(const QByteArray& verb, const QString& path, const QByteArray& body, QByteArray* reply,
                      const QByteArray& contentType)
{
    QNetworkRequest request{QUrl(m_admin + path)};
    request.setRawHeader("content-type", contentType);
    QNetworkReply* answer = m_manager.sendCustomRequest(request, verb, body);
    QSignalSpy finished(answer, &QNetworkReply::finished);
    // A reply that has already finished emits no further signal, so waiting for it would use up
    // the whole timeout.
    if (!answer->isFinished() && !finished.wait(kStopMs)) {
        answer->abort();
        answer->deleteLater();
        return -1;
    }
    // Deletion happens once control is back in the event loop, so the reply can still be read
    // below.
    answer->deleteLater();
    const QVariant status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply)
        *reply = answer->readAll();
    return status.isValid() ? status.toInt() : -1;
}

// An empty path asks for the requests of all paths. A failed query gives an empty array, just as
// if nothing had arrived.
QJsonArray ProductRig::requests(const QString& path)
{
    QByteArray body;
    QString query = QStringLiteral("/admin/requests?limit=100000");
    if (!path.isEmpty())
        query += QStringLiteral("&path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
    if (admin("GET", query, {}, &body) != 200)
        return {};
    return QJsonDocument::fromJson(body).object().value("requests").toArray();
}

// Returns the last list seen even when it is shorter than `count`, so the caller has to check the
// size.
QJsonArray ProductRig::waitForRequests(const QString& path, int count, int timeoutMs)
{
    QJsonArray seen;
    (void)QTest::qWaitFor(
        [&] {
            seen = requests(path);
            if (seen.size() >= count)
                return true;
            QTest::qWait(100); // the backend is asked at most ten times a second
            return false;
        },
        timeoutMs);
    return seen;
}

QList<qint64> ProductRig::openvpnChildren() const
{
    QList<qint64> children;
    // A daemon that is not running has process id 0 and so has no children to report.
    const qint64 parent = m_daemon.processId();
    if (parent <= 0)
        return children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ..."; the name may hold spaces and parentheses.
        const QString text = QString::fromLatin1(stat.readAll());
        // For "123 (openvpn) S 77 ..." the parentheses are at 4 and 12, so the rest begins at 14
        // with "S" and the parent id 77 is its second field. Searching for the last closing
        // parenthesis keeps one inside the name from shifting the fields.
        const int open = text.indexOf(QLatin1Char('('));
        const int close = text.lastIndexOf(QLatin1Char(')'));
        const QStringList rest = text.mid(close + 2).split(QLatin1Char(' '));
        if (text.mid(open + 1, close - open - 1) == QLatin1String("openvpn") && rest.size() > 1 &&
            rest.at(1).toLongLong() == parent)
            children << pid;
    }
    return children;
}

// Uses the mapping name that startDaemon hands to the daemon. The error text is dropped, so the
// caller learns just whether the write succeeded.
bool ProductRig::writeCredentials(int userId, int clientId, const QString& password)
{
    QString error;
    return CredentialWriter::write(m_mappingName, QString::number(userId), QString::number(clientId),
                                   password, error);
}
