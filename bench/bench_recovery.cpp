// Times how fast the tunnel carries traffic again after it broke, on two network namespaces joined
// by a veth pair (the client here, the server behind a router there), traffic being a ping that only
// the tunnel can answer:
// - openvpn restarting itself (SIGUSR1): under the connector, and the floor, openvpn run directly
//   without a management channel doing the same restart;
// - the client's link down for a while and back with a new address: from the link coming up;
// - openvpn stopped (SIGSTOP) past the server's ping timeout, then continued with a short link flap
//   (what a suspend looks like to it): from the link coming up.
// Needs root (namespaces, tun devices) and openvpn.
//
//   bench_recovery [--runs N] [--down-ms MS] [--ping S] [--ping-restart S]
//   defaults: 5 runs, link down 10000 ms, the server pings every 2 s and restarts after 10 s
#include "TestFolders.h"
#include "TwoSidedNetwork.h"
#include "VpnTestCertificates.h"
#include "state/LocalStateHolder.h"
#include "vpn/VpnConnector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {
const int kTrafficMs = 60000;

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* what, const std::vector<double>& values)
{
    std::printf("%-58s median %8.0f ms  (", what, median(values));
    for (size_t i = 0; i < values.size(); ++i)
        std::printf("%s%.0f", i ? " " : "", values[i]);
    std::printf(")\n");
    std::fflush(stdout);
}

int option(const QStringList& arguments, const char* name, int fallback)
{
    const int at = arguments.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1).toInt() : fallback;
}

bool fail(const char* what)
{
    std::fprintf(stderr, "bench_recovery: %s\n", what);
    return false;
}

// Milliseconds from SIGUSR1 to traffic, or -1.
double afterSigusr1(qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(pid), SIGUSR1);
    // Pings before openvpn has taken the signal would still see the old tunnel.
    QTest::qWait(100);
    return TwoSidedNetwork::msUntilTraffic(kTrafficMs) < 0 ? -1 : double(clock.elapsed());
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int runs = std::max(1, option(arguments, "--runs", 5));
    const int downMs = std::max(0, option(arguments, "--down-ms", 10000));
    const int ping = std::max(1, option(arguments, "--ping", 2));
    const int pingRestart = std::max(ping + 1, option(arguments, "--ping-restart", 10));

    VpnTestCertificates certificates;
    if (!certificates.isValid())
        return fail(qPrintable(certificates.error())) ? 0 : 1;
    TwoSidedNetwork network;
    QString error;
    if (!network.setUp(certificates, ping, pingRestart, error))
        return fail(qPrintable(error)) ? 0 : 1;

    // The floor: openvpn alone.
    std::vector<double> plain;
    std::vector<double> plainMoved;
    {
        QProcess client;
        if (!network.startPlainClient(certificates, client) ||
            TwoSidedNetwork::msUntilTraffic(kTrafficMs) < 0)
            return fail("the plain openvpn client brought no traffic") ? 0 : 1;
        for (int i = 0; i < runs; ++i)
            plain.push_back(afterSigusr1(client.processId()));
        // The other way to bring a tunnel back after the network changed: openvpn's own restart. With
        // a redirected gateway its route to the server still names the old way.
        for (int i = 0; i < runs; ++i) {
            QTest::qWait(2000);
            if (!network.moveLink(1000, true, error))
                return fail(qPrintable(error)) ? 0 : 1;
            QElapsedTimer clock;
            clock.start();
            ::kill(pid_t(client.processId()), SIGUSR1);
            QTest::qWait(100);
            plainMoved.push_back(TwoSidedNetwork::msUntilTraffic(20000) < 0 ? -1 : double(clock.elapsed()));
        }
        client.terminate();
        client.waitForFinished(10000);
    }

    TestFolders folders;
    LocalStateHolder::create(1, 42, QStringLiteral("secret"));
    if (!certificates.installClientFiles())
        return fail("cannot install the client's certificates") ? 0 : 1;
    std::vector<double> restarted;
    std::vector<double> moved;
    std::vector<double> stopped;
    {
        VpnConnector connector;
        connector.connectToVpn(QLatin1String(TwoSidedNetwork::kServerAddress));
        if (TwoSidedNetwork::msUntilTraffic(kTrafficMs) < 0)
            return fail("the connector brought no traffic") ? 0 : 1;
        // Each measure starts from a tunnel that has been up for a while (no back-off pending).
        const auto settle = [] { QTest::qWait(2000); };
        for (int i = 0; i < runs; ++i) {
            settle();
            restarted.push_back(afterSigusr1(connector.process()->processId()));
        }
        for (int i = 0; i < runs; ++i) {
            settle();
            if (!network.moveLink(downMs, true, error))
                return fail(qPrintable(error)) ? 0 : 1;
            moved.push_back(double(TwoSidedNetwork::msUntilTraffic(kTrafficMs)));
        }
        for (int i = 0; i < std::max(1, runs / 2); ++i) {
            settle();
            const qint64 pid = connector.process()->processId();
            ::kill(pid_t(pid), SIGSTOP);
            QTest::qWait(2 * pingRestart * 1000 + 2000);
            ::kill(pid_t(pid), SIGCONT);
            if (!network.moveLink(500, false, error))
                return fail(qPrintable(error)) ? 0 : 1;
            stopped.push_back(double(TwoSidedNetwork::msUntilTraffic(kTrafficMs)));
        }
        connector.disconnectFromVpn();
        QTest::qWait(2000);
    }
    LocalStateHolder::destroy();

    std::printf("server: ping %d s, ping-restart %d s; link down %d ms; %d runs\n", ping, pingRestart, downMs,
                runs);
    report("SIGUSR1 to traffic, openvpn alone (floor)", plain);
    report("SIGUSR1 to traffic, under the connector", restarted);
    std::printf("SIGUSR1 to traffic, connector / floor: %.2f x\n", median(restarted) / median(plain));
    report("link back with a new address to traffic", moved);
    report("link back with a new address, SIGUSR1 to openvpn alone, to traffic", plainMoved);
    report("stopped past the ping timeout, link back to traffic", stopped);
    return 0;
}
