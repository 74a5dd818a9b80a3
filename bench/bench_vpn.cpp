// Times the tunnel controller against the real openvpn: from the connect request to "hold release"
// written on the management channel, and from the disconnect request to the child reaped. Beside
// them, the floor: openvpn started directly with the same command line (without the password), from
// its start to its management port accepting a connection (tried every millisecond).
//
//   bench_vpn [--runs N]      N connect/disconnect rounds (default 20)
#include "TestFolders.h"
#include "VpnTestCertificates.h"
#include "channel/SocketUtils.h"
#include "log/Logger.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"
#include "vpn/VpnConnector.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {
const int kDefaultRuns = 20;
// Matched against the end of each log line, so these two texts must stay equal to what the service
// logs; otherwise the waits below run into their timeouts.
const QString kHoldRelease = QStringLiteral("DEBUG: VpnConnector: sending management command: hold release");
const QString kTerminated = QStringLiteral("INFO: Previous OVPN connection successfully terminated");

// Waits while keeping this thread's event loop turning, which the child process's signals need to
// be delivered. The condition is tested before the deadline, so one that already holds succeeds
// even with no time left.
bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// openvpn alone, held on its management port: milliseconds from its start to the port accepting; -1
// when it does not within 10 s.
double openvpnListening()
{
    const int port = SocketUtils::findFreePort();
    DataStore* store = DataStore::instance();
    // With --management-hold openvpn waits for a release that is never sent here, so it does not
    // go on to contact the remote address.
    const QStringList arguments{QStringLiteral("--management-hold"),
                                QStringLiteral("--management"),
                                QStringLiteral("127.0.0.1"),
                                QString::number(port),
                                QStringLiteral("--client"),
                                QStringLiteral("--dev"),
                                QStringLiteral("tun"),
                                QStringLiteral("--proto"),
                                QStringLiteral("udp"),
                                QStringLiteral("--remote"),
                                QStringLiteral("127.0.0.1"),
                                QStringLiteral("28282"),
                                QStringLiteral("--nobind"),
                                QStringLiteral("--ca"),
                                store->caCertificatePath(),
                                QStringLiteral("--cert"),
                                store->clientCertificatePath(),
                                QStringLiteral("--key"),
                                store->clientKeyPath(),
                                QStringLiteral("--verb"),
                                QStringLiteral("3")};
    QProcess openvpn;
    openvpn.setProcessChannelMode(QProcess::MergedChannels);
    // Started before the process, so the cost of launching it is part of the figure.
    QElapsedTimer clock;
    clock.start();
    openvpn.start(QStringLiteral("openvpn"), arguments);
    double listening = -1;
    // Each try uses a new socket. A refused loopback connection fails at once, so the 1 ms sleep
    // sets the pace. If openvpn cannot be started at all, the loop runs its 10 s and -1 is
    // returned.
    while (!clock.hasExpired(10000)) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (probe.waitForConnected(100)) {
            listening = clock.nsecsElapsed() / 1e6;
            break;
        }
        QThread::usleep(1000);
    }
    // Reached on success and on timeout alike; waiting after the kill reaps the child before the
    // next run starts another.
    openvpn.kill();
    openvpn.waitForFinished(5000);
    return listening;
}

// Takes its own copy to sort, leaving the caller's order alone. The list must not be empty, which
// main ensures by refusing fewer than one run.
void report(FILE* out, const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    // With 20 runs this is the mean of the sorted entries 9 and 10, counted from 0; with 5 runs it
    // is entry 2.
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::fprintf(out, "%-40s median %8.1f ms   worst %8.1f ms   (%zu runs)\n", what, median, ms.back(),
                 ms.size());
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = kDefaultRuns;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // A --runs with no value after it falls through to the usage message, as does an unknown
        // argument.
        if (args.at(i) == QLatin1String("--runs") && i + 1 < args.size()) {
            runs = args.at(++i).toInt();
        } else {
            std::fprintf(stderr, "usage: bench_vpn [--runs N]\n");
            return 2;
        }
    }
    // toInt() gives 0 for text that is not a number, so that is refused here too.
    if (runs < 1) {
        std::fprintf(stderr, "bench_vpn: --runs takes a positive number\n");
        return 2;
    }
    // The service logs every step to standard output; the figures go to the original one.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    // The copy has to be taken first: freopen closes the old standard output, and the copy keeps
    // its target open.
    if (!out || !std::freopen("/dev/null", "w", stdout))
        return 2;

    TestFolders folders;
    LocalStateHolder::create(1, 42, QStringLiteral("bench"));
    VpnTestCertificates certificates;
    if (!certificates.isValid() || !certificates.installClientFiles()) {
        std::fprintf(out, "cannot prepare certificates: %s\n", qPrintable(certificates.error()));
        return 1;
    }

    // One clock serves the whole run, so times noted by the observer and by the loop can be
    // subtracted from each other.
    QElapsedTimer clock;
    clock.start();
    qint64 holdReleasedAt = -1;
    bool terminated = false;
    // The log is the only sign of these two moments the bench uses. Lines are compared by their
    // ending, so whatever stands before the level does not matter.
    Logger::instance()->setLineObserver([&](const QString& line) {
        if (line.endsWith(kHoldRelease))
            holdReleasedAt = clock.nsecsElapsed();
        else if (line.endsWith(kTerminated))
            terminated = true;
    });

    std::vector<double> toHoldRelease;
    std::vector<double> toReaped;
    VpnConnector connector;
    for (int run = 0; run < runs; ++run) {
        // Back to "not seen", or the wait below would end at once on the previous round's time.
        holdReleasedAt = -1;
        // Taken before the call, so time spent inside connectToVpn() itself counts as well.
        const qint64 connectAt = clock.nsecsElapsed();
        connector.connectToVpn(QStringLiteral("127.0.0.1"));
        if (!spinUntil([&] { return holdReleasedAt >= 0; }, 15000)) {
            std::fprintf(out, "run %d: no hold release within 15 s\n", run);
            return 1;
        }
        toHoldRelease.push_back((holdReleasedAt - connectAt) / 1e6);

        qint64 reapedAt = -1;
        QObject::connect(connector.process(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                         [&] { reapedAt = clock.nsecsElapsed(); });
        // Cleared just before the request, so only a termination logged from here on ends the
        // wait.
        terminated = false;
        const qint64 disconnectAt = clock.nsecsElapsed();
        connector.disconnectFromVpn();
        // The time comes from the process's finished signal alone; the log line is awaited too, so
        // the next round does not connect before the service has reported the old connection
        // closed.
        if (!spinUntil([&] { return reapedAt >= 0 && terminated; }, 15000)) {
            std::fprintf(out, "run %d: openvpn not reaped within 15 s\n", run);
            return 1;
        }
        toReaped.push_back((reapedAt - disconnectAt) / 1e6);
    }
    // The observer refers to local variables of main, so it is removed once the rounds are over.
    Logger::instance()->setLineObserver(nullptr);

    // The floor is measured after the connector's rounds, so the two do not compete for the
    // machine.
    std::vector<double> toListening;
    for (int run = 0; run < runs; ++run) {
        const double ms = openvpnListening();
        if (ms < 0) {
            std::fprintf(out, "run %d: openvpn alone did not listen within 10 s\n", run);
            return 1;
        }
        toListening.push_back(ms);
    }

    report(out, "CONNECT_TO_VPN -> \"hold release\" written", toHoldRelease);
    report(out, "DISCONNECT_FROM_VPN -> openvpn reaped", toReaped);
    report(out, "openvpn alone: start -> management listening", toListening);
    LocalStateHolder::destroy();
    // Also writes out what is still buffered, which may be all the figures when the output goes to
    // a file or a pipe.
    std::fclose(out);
    return 0;
}
