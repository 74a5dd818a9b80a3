/*
 * The test runs itself twice. The outer run makes a network namespace, starts the same executable
 * inside it with an environment variable set, and judges that process by its exit code and its
 * PASS line. The inner run starts an openvpn server, lets the connector build a tunnel to it,
 * bends the routing so that traffic between the two ends really crosses the tunnel, pings through
 * it and disconnects. Nearly each step relies on the one before, so a failed check ends the run
 * there.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "VpnTestCertificates.h"
#include "state/LocalStateHolder.h"
#include "vpn/VpnConnector.h"

#include <QNetworkInterface>
#include <QtTest>

#include <unistd.h>

namespace {
// Its presence alone tells the inner run from the outer one.
const char* const kNamespaceVariable = "DRAVIK_VPN_NETNS";
// The name does not begin with "tun", so the check on the client's device name cannot be met by
// the server's device.
const char* const kServerDevice = "dvsrvtun";
const QString kServerAddress = QStringLiteral("10.8.0.1");
const QString kClientAddress = QStringLiteral("10.8.0.2");

struct Run
{
    int exitCode = -1;
    QString output;
    bool ok() const { return exitCode == 0; }
};

Run run(const QString& program, const QStringList& arguments, int timeoutMs = 30000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait collects the killed process, so that its exit status is settled before
        // it is read.
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("%1 %2 did not finish: ").arg(program, arguments.join(' '));
    }
    result.output += QString::fromLocal8Bit(process.readAll());
    // A killed or crashed process has no exit code of its own: exitCode stays -1 and ok() is
    // false.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

bool writeSetting(const QString& path, const QByteArray& value)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
}

// The client's tunnel device: the one that carries the client's tunnel address.
QString clientDevice()
{
    // The interfaces are read anew on each call, so a caller can poll until the address appears;
    // until then the name is empty.
    for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : device.addressEntries()) {
            if (entry.ip() == QHostAddress(kClientAddress))
                return device.name();
        }
    }
    return QString();
}

qint64 receivedPackets(const QString& device)
{
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/rx_packets").arg(device));
    // An unreadable counter gives -1. If it stays unreadable, the later comparison is -1 > -1,
    // which fails the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : -1;
}

// Removes the namespace and ends the process inside it, whatever the test's outcome.
struct NamespaceGuard
{
    QString name;
    QProcess* inner = nullptr;
    ~NamespaceGuard()
    {
        // The process goes first, because a namespace lives on after its name is deleted for as
        // long as a process is in it.
        if (inner && inner->state() != QProcess::NotRunning) {
            inner->kill();
            inner->waitForFinished();
        }
        if (!name.isEmpty())
            run(QStringLiteral("ip"), {"netns", "del", name});
    }
};
} // namespace

// A real tunnel: a local openvpn server on 127.0.0.1 UDP 28282 and the connector's client, both inside
// a network namespace of their own, so that the tunnel's addresses exist only there.
class TestVpnTunnel : public QObject
{
    Q_OBJECT
private slots:
    void tunnelThroughLocalServer()
    {
        if (qEnvironmentVariableIsSet(kNamespaceVariable)) {
            tunnelInsideNamespace();
            return;
        }
        if (!QFileInfo::exists(QStringLiteral("/dev/net/tun")))
            QSKIP("/dev/net/tun is missing: this machine offers no tunnel devices");
        if (::geteuid() != 0)
            QSKIP("network namespaces and tunnel devices need root rights");
        const Run list = run(QStringLiteral("ip"), {"netns", "list"});
        if (!list.ok())
            QSKIP(qPrintable("ip netns is not available: " + list.output));

        // The guard ends the inner process, so the process must outlive it.
        QProcess inner;
        NamespaceGuard guard;
        // The process id keeps test runs at the same time from sharing a namespace.
        const QString name = QStringLiteral("dvtest-%1").arg(QCoreApplication::applicationPid());
        const Run add = run(QStringLiteral("ip"), {"netns", "add", name});
        if (!add.ok())
            QSKIP(qPrintable("cannot create a network namespace: " + add.output));
        // Set only after the namespace was made, so that a skip above leaves the guard nothing to
        // delete.
        guard.name = name;
        // A new namespace starts with lo down, and client and server talk over 127.0.0.1.
        const Run loopback =
            run(QStringLiteral("ip"), {"netns", "exec", name, "ip", "link", "set", "lo", "up"});
        QVERIFY2(loopback.ok(), qPrintable(loopback.output));

        // This same test, run again inside the namespace.
        guard.inner = &inner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(kNamespaceVariable), name);
        inner.setProcessEnvironment(environment);
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.start(QStringLiteral("ip"), {"netns", "exec", name, QCoreApplication::applicationFilePath(),
                                           "tunnelThroughLocalServer"});
        // The inner run's main waits add up to 20 + 30 + 15 + 10 + 10 = 85 s, which leaves 15 s
        // for its short commands. Raise this limit along with them.
        QVERIFY(inner.waitForFinished(100000));
        const QString output = QString::fromLocal8Bit(inner.readAll());
        QVERIFY2(inner.exitStatus() == QProcess::NormalExit && inner.exitCode() == 0, qPrintable(output));
        // A skipped test also exits with 0, so only the PASS line shows that the inner run went
        // through.
        QVERIFY2(output.contains(QLatin1String("PASS   : TestVpnTunnel::tunnelThroughLocalServer()")),
                 qPrintable(output));
    }

private:
    // A failed QVERIFY returns only from this function; the calling slot must therefore return
    // right after it.
    void tunnelInsideNamespace()
    {
        TestFolders folders;
        LocalStateHolder::create(1, 42, QStringLiteral("secret"));
        VpnTestCertificates certificates;
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error()));
        QVERIFY(certificates.installClientFiles());

        // Both tunnel addresses are local addresses here, which the kernel would answer over lo.
        // Policy routing sends locally made packets for them through the tunnel devices instead, and
        // the devices accept packets whose source is a local address.
        QVERIFY(writeSetting(QStringLiteral("/proc/sys/net/ipv4/conf/all/accept_local"), "1"));
        // The kernel applies the larger of the "all" value and the device's own, so both must be
        // 0. New devices copy "default", which is why this comes before either tunnel device
        // exists.
        QVERIFY(writeSetting(QStringLiteral("/proc/sys/net/ipv4/conf/all/rp_filter"), "0"));
        QVERIFY(writeSetting(QStringLiteral("/proc/sys/net/ipv4/conf/default/rp_filter"), "0"));

        QProcess server;
        QByteArray serverOutput;
        server.setProcessChannelMode(QProcess::MergedChannels);
        connect(&server, &QProcess::readyRead, this, [&] { serverOutput += server.readAll(); });
        server.start(QStringLiteral("openvpn"), {"--server",
                                                 "10.8.0.0",
                                                 "255.255.255.0",
                                                 "--topology",
                                                 "subnet",
                                                 "--dev",
                                                 kServerDevice,
                                                 "--dev-type",
                                                 "tun",
                                                 "--proto",
                                                 "udp",
                                                 "--local",
                                                 "127.0.0.1",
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
                                                 "--verb",
                                                 "3"});
        QTRY_VERIFY2_WITH_TIMEOUT(serverOutput.contains("Initialization Sequence Completed"),
                                  serverOutput.constData(), 20000);

        // Created before the connector to catch its first lines, and outside the block so that it
        // can still be asked once the connector is gone.
        LogCapture log;
        QString device;
        {
            VpnConnector connector;
            connector.connectToVpn(QStringLiteral("127.0.0.1"));
            // Each try assigns device again, so it holds the name once the check passes.
            QTRY_VERIFY2_WITH_TIMEOUT(!(device = clientDevice()).isEmpty(),
                                      qPrintable(log.lines().join('\n')), 30000);
            QVERIFY2(device.startsWith(QLatin1String("tun")), qPrintable(device));

            // The order matters: the lookup of the local table is added at 1000 before the one at
            // 0 goes, so local delivery keeps working throughout. At 0 it would win over rules 10
            // and 11. "iif lo" matches only packets made on this machine; those arriving from a
            // tunnel device fall through to 1000 and are delivered.
            const QStringList routes[] = {
                {"rule", "add", "pref", "1000", "lookup", "local"},
                {"rule", "del", "pref", "0"},
                {"rule", "add", "pref", "10", "iif", "lo", "to", kServerAddress, "lookup", "100"},
                {"route", "add", "table", "100", kServerAddress, "dev", device},
                {"rule", "add", "pref", "11", "iif", "lo", "to", kClientAddress, "lookup", "101"},
                {"route", "add", "table", "101", kClientAddress, "dev", kServerDevice},
            };
            for (const QStringList& arguments : routes) {
                const Run ip = run(QStringLiteral("ip"), arguments);
                QVERIFY2(ip.ok(), qPrintable(arguments.join(' ') + ": " + ip.output));
            }

            const qint64 before = receivedPackets(device);
            const Run ping = run(QStringLiteral("ping"), {"-c", "1", "-W", "5", kServerAddress});
            QVERIFY2(ping.ok(), qPrintable(ping.output));
            QVERIFY2(receivedPackets(device) > before, "the answer did not come through the tunnel");

            connector.disconnectFromVpn();
            // waitFor() runs the event loop, which lets the disconnect finish; the checks on the
            // process and the device hold only after that.
            QVERIFY(log.waitFor(QStringLiteral("INFO: Previous OVPN connection successfully terminated"), 0,
                                15000) >= 0);
            QVERIFY(!connector.process());
            QTRY_VERIFY_WITH_TIMEOUT(!QNetworkInterface::interfaceFromName(device).isValid(), 10000);
        }
        // This compares the whole entry, so the wording must match exactly.
        QVERIFY(
            log.contains(QStringLiteral("DEBUG: VpnConnector: sending management command: signal SIGTERM")));

        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        LocalStateHolder::destroy();
    }
};

QTEST_GUILESS_MAIN(TestVpnTunnel)
#include "tst_vpntunnel.moc"
