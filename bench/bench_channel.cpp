// Pushes PING lines through a real loopback connection into an initialized daemon and prints the
// lines handled per second and the daemon's peak resident memory (VmHWM).
//
//   bench_channel [--lines N] [--in-process]
//
// By default it starts the real daemon ("DvDaemon -e") with temporary data folders, so the
// client port 8712 must be free. With --in-process the server runs inside this program on a port
// chosen by the system and the client is a thread of it.

#include "channel/ServerSocket.h"
#include "store/DataStore.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {
constexpr int kClientId = 4242;
const char kMarker[] = "BENCH_DONE";

FILE* g_out = stdout;

void say(const char* format, const QByteArray& text = QByteArray())
{
    std::fprintf(g_out, format, text.constData());
    std::fflush(g_out);
}

// Peak and current resident memory of a process, in kB, from /proc.
qint64 statusKb(qint64 pid, const char* field)
{
    QFile status(pid > 0 ? QString("/proc/%1/status").arg(pid) : QString("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

int connectClient(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the greeting; true when the service accepted this client.
bool accepted(int fd)
{
    QByteArray greeting;
    char buffer[64];
    while (!greeting.contains('\n')) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        greeting.append(buffer, int(n));
    }
    return greeting == "CONNECTION_TO_DAEMON_ACCEPTED\n";
}

bool portFree(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}

// True once the file's tail holds the marker line.
bool logHasMarker(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    file.seek(qMax<qint64>(0, file.size() - 4096));
    return file.readAll().contains(QByteArray("received line: ") + kMarker);
}

struct Result
{
    bool ok = false;
    double seconds = 0;
};

// The client's side: greeting, INITIALIZE, the PING lines, the marker; then waits until the
// daemon has logged the marker in the per-user log file.
Result runClient(quint16 port, int lineCount, const QString& userLog, const std::function<bool()>& alive)
{
    Result result;
    int fd = -1;
    for (int attempt = 0; attempt < 200 && fd < 0 && alive(); ++attempt) {
        fd = connectClient(port);
        if (fd < 0)
            QThread::msleep(25);
    }
    if (fd < 0 || !accepted(fd)) {
        say("bench: the daemon did not accept the client\n");
        return result;
    }
    const QByteArray init = "INITIALIZE/1/" + QByteArray::number(kClientId) + "/" +
                            QByteArray("bench").toBase64() + "/" + QByteArray("bench_channel").toBase64() +
                            "/" + QByteArray::number(QCoreApplication::applicationPid()) + "\n";
    QByteArray chunk;
    const int perChunk = 16384;
    for (int i = 0; i < perChunk; ++i)
        chunk.append("PING\n");

    QElapsedTimer timer;
    timer.start();
    bool ok = sendAll(fd, init.constData(), size_t(init.size()));
    for (int sent = 0; ok && sent < lineCount; sent += perChunk) {
        const int lines = qMin(perChunk, lineCount - sent);
        ok = sendAll(fd, chunk.constData(), size_t(lines) * 5);
    }
    const QByteArray marker = QByteArray(kMarker) + "\n";
    ok = ok && sendAll(fd, marker.constData(), size_t(marker.size()));
    while (ok && !logHasMarker(userLog)) {
        ok = alive() && timer.elapsed() < 600000;
        QThread::msleep(5);
    }
    result.seconds = timer.nsecsElapsed() / 1e9;
    result.ok = ok;
    const QByteArray terminate = "TERMINATE_SESSION\n";
    sendAll(fd, terminate.constData(), size_t(terminate.size()));
    ::close(fd);
    return result;
}

QString userLogPath(const QString& dataRoot)
{
    return QDir(dataRoot).filePath(QString("Dravik/%1/log/%2.log")
                                       .arg(kClientId)
                                       .arg(QDateTime::currentDateTimeUtc().toString("dd_MM_yyyy")));
}

void report(const Result& result, int lineCount, qint64 baselineKb, qint64 peakKb, const char* mode)
{
    if (!result.ok) {
        say("bench: the run did not complete\n");
        return;
    }
    std::fprintf(
        g_out,
        "mode: %s\nlines: %d\nseconds: %.3f\nlines per second: %.0f\nRSS after start (VmRSS): %lld kB\n"
        "peak RSS (VmHWM): %lld kB\n",
        mode, lineCount, result.seconds, lineCount / result.seconds, static_cast<long long>(baselineKb),
        static_cast<long long>(peakKb));
    std::fflush(g_out);
}

int runRealDaemon(int lineCount, const QTemporaryDir& root)
{
    for (int attempt = 0; attempt < 100 && !portFree(ServerSocket::kPort); ++attempt)
        QThread::msleep(100);
    if (!portFree(ServerSocket::kPort)) {
        say("bench: port 8712 is busy\n");
        return 2;
    }
    QProcess daemon;
    daemon.setProgram(QStringLiteral(DRAVIK_DAEMON_PATH));
    daemon.setArguments({"-e"});
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.setStandardErrorFile(QProcess::nullDevice());
    daemon.start();
    if (!daemon.waitForStarted(5000)) {
        say("bench: could not start %s\n", DRAVIK_DAEMON_PATH);
        return 2;
    }
    const qint64 pid = daemon.processId();
    auto alive = [&daemon] { return daemon.state() == QProcess::Running; };
    // Give the daemon its start-up before measuring its resting size.
    QThread::msleep(300);
    const qint64 baseline = statusKb(pid, "VmRSS:");
    const Result result =
        runClient(ServerSocket::kPort, lineCount, userLogPath(root.filePath("data")), alive);
    const qint64 peak = statusKb(pid, "VmHWM:");
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    report(result, lineCount, baseline, peak, "DvDaemon -e");
    return result.ok ? 0 : 1;
}

int runInProcess(int lineCount, const QTemporaryDir& root)
{
    // The service logs every line to standard output: keep the figures on a copy of it and
    // send the log lines to /dev/null, as a service's output would go to the journal.
    g_out = fdopen(::dup(STDOUT_FILENO), "w");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);

    DataStore::instance()->logToCommonFolder(QStringLiteral("daemon"));
    ServerSocket server(0);
    const quint16 port = server.serverPort();
    const qint64 baseline = statusKb(0, "VmRSS:");
    std::atomic<bool> done{false};
    Result result;
    std::thread client([&] {
        result = runClient(port, lineCount, userLogPath(root.filePath("data")), [] { return true; });
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    client.join();
    QCoreApplication::processEvents();
    report(result, lineCount, baseline, statusKb(0, "VmHWM:"), "in-process ServerSocket");
    return result.ok ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The daily log file takes no more lines past its 50 MiB cap, and the run ends when the marker
    // line reaches it: 500,000 lines of about 90 bytes stay below the cap.
    int lineCount = 500000;
    bool inProcess = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == "--in-process")
            inProcess = true;
        else if (args.at(i) == "--lines" && i + 1 < args.size())
            lineCount = args.at(++i).toInt();
    }

    QTemporaryDir root;
    for (const char* folder : {"data", "common", "config"})
        QDir(root.path()).mkpath(folder);
    qputenv("XDG_DATA_HOME", root.filePath("data").toLocal8Bit());
    qputenv("DRAVIK_COMMON_APPDATA", root.filePath("common").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", root.filePath("config").toLocal8Bit());

    return inProcess ? runInProcess(lineCount, root) : runRealDaemon(lineCount, root);
}
