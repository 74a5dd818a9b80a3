#include "HoldingReportBackend.h"
#include "ProductRig.h"
#include "platform/FreePort.h"

#include <QtNetwork>
#include <QtTest>

namespace {
const char* const kLastLine = "DEBUG: ServerSocket::processLineFromSocket: received line: PING";
const char* const kPortRange = "/proc/sys/net/ipv4/ip_local_port_range";

// Leaves the network namespace's ephemeral port range with no port that a listening socket could
// take: both ports of a two-port range are held by connections to one listener. Outgoing
// connections elsewhere still share those ports; binding to "any free port" fails.
class ExhaustedPortRange
{
public:
    bool engage(QString& error)
    {
        QFile range{QString::fromLatin1(kPortRange)};
        if (!range.open(QIODevice::ReadOnly)) {
            error = range.errorString();
            return false;
        }
        m_saved = range.readAll().trimmed().replace('\t', ' ');
        range.close();
        if (!m_listener.listen(QHostAddress::LocalHost) || !write("61000 61001", error))
            return false;
        for (auto& socket : m_held) {
            socket.connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
            if (!socket.waitForConnected(5000)) {
                error = QStringLiteral("holding a port: ") + socket.errorString();
                return false;
            }
        }
        int port = 0;
        if (platform::freeLoopbackPort(port)) {
            error = QStringLiteral("a free port is still found");
            return false;
        }
        return true;
    }
    ~ExhaustedPortRange()
    {
        QString ignored;
        if (!m_saved.isEmpty())
            write(m_saved, ignored);
    }

private:
    static bool write(const QByteArray& value, QString& error)
    {
        QFile range{QString::fromLatin1(kPortRange)};
        if (!range.open(QIODevice::WriteOnly) || range.write(value + '\n') < 0) {
            error = QStringLiteral("cannot set the port range: ") + range.errorString();
            return false;
        }
        return true;
    }

    QByteArray m_saved;
    QTcpServer m_listener;
    QTcpSocket m_held[2];
};

// Freed memory is overwritten at once, so that an object used after its deletion fails plainly, also
// where only the framework's own (uninstrumented) code touches it. In the sanitizer build the
// sanitizer, not the crash handler, takes such a fault and writes its report.
QStringList daemonEnvironment(const QString& caFile)
{
    QStringList environment{"DRAVIK_BACKEND_CA=" + caFile, "MALLOC_PERTURB_=165"};
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        environment << "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") +
                           ":max_free_fill_size=4096:free_fill_byte=165:allow_user_segv_handler=0";
    return environment;
}

bool openClient(QTcpSocket& socket, QString& error)
{
    socket.connectToHost(QHostAddress::LocalHost, 8712);
    if (!socket.waitForConnected(5000)) {
        error = QStringLiteral("connect: ") + socket.errorString();
        return false;
    }
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000)) {
        error = QStringLiteral("no greeting");
        return false;
    }
    const QByteArray greeting = socket.readLine();
    if (greeting != "CONNECTION_TO_DAEMON_ACCEPTED\n") {
        error = QStringLiteral("greeting: ") + QString::fromLatin1(greeting);
        return false;
    }
    return true;
}
// A client.update in user 1234's folder that fails to read: each read of it is an error report.
bool plantBrokenUpdate(const ProductRig& rig)
{
    const QString userFolder = rig.appDataFolder() + "/1234";
    QFile broken(userFolder + "/client.update");
    return QDir().mkpath(userFolder) && broken.open(QIODevice::WriteOnly) && broken.write("a#b#c#d#e#") == 10;
}
} // namespace

// Error reports made while a client's line is being handled: the client may leave, and errors may
// come in storms, while the report is on its way to the backend.
class TestErrorReports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
    }

    void clientLeavesWhileAReportUploads_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("message");
        // Each failed read of the broken file is a report: five, all alike.
        QTest::newRow("forced update of a broken client.update")
            << "FORCE_UPDATE_NOW"
            << "Exception in Deserializer::GetString, invalid key value pair";
        QTest::newRow("tunnel start without a free port")
            << "CONNECT_TO_VPN/127.0.0.1"
            << "Exception in SocketUtils, Could not find open port on the machine.";
    }

    void clientLeavesWhileAReportUploads()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, message);

        HoldingReportBackend backend;
        QVERIFY(backend.start());
        ProductRig rig;
        rig.setDaemonBackendUrl(backend.server().baseUrl());
        QVERIFY(plantBrokenUpdate(rig));
        QVERIFY(rig.startDaemon(daemonEnvironment(backend.server().caFile())));

        QTcpSocket client;
        QString error;
        QVERIFY2(openClient(client, error), qPrintable(error));
        client.write("INITIALIZE/42/1234/" + QByteArray("pw").toBase64() + "/" +
                     QByteArray("e2e-client").toBase64() + "/999\n");
        QVERIFY(client.waitForBytesWritten(5000));
        QVERIFY(rig.daemonLog().waitFor("received init command with user ID: 42", 0, 5000) >= 0);

        ExhaustedPortRange ports;
        if (trigger.startsWith("CONNECT_TO_VPN"))
            QVERIFY2(ports.engage(error), qPrintable(error));

        // The line after the trigger comes in the same read: its log line shows that the trigger's
        // handling has ended.
        client.write(trigger.toLatin1() + "\nPING\n");
        QVERIFY(client.waitForBytesWritten(5000));
        QTRY_VERIFY_WITH_TIMEOUT(backend.arrived() >= 1, 15000);

        // The client leaves while the first report waits for its answer.
        client.disconnectFromHost();
        QVERIFY(client.state() == QAbstractSocket::UnconnectedState || client.waitForDisconnected(5000));
        QVERIFY(rig.daemonLog().waitFor("INFO: Server socket disconnected", 0, 10000) >= 0);
        backend.release();
        QVERIFY(rig.daemonLog().waitFor(kLastLine, 0, 15000) >= 0);

        // The service serves the next client.
        QTcpSocket next;
        QVERIFY2(openClient(next, error) && rig.daemonRunning(),
                 qPrintable(rig.daemonRunning() ? error : QStringLiteral("the service died")));
        next.write("PING\n");
        QVERIFY(next.waitForBytesWritten(5000));
        const int firstPing = rig.daemonLog().waitFor(kLastLine, 0, 5000);
        QVERIFY(rig.daemonLog().waitFor(kLastLine, firstPing + 1, 10000) > firstPing);
        QVERIFY(rig.daemonRunning());

        // Alike errors within a minute make one report, made on the service's thread with the user's
        // identity.
        const QList<QByteArray> reports = backend.bodies();
        QCOMPARE(reports.size(), 1);
        const QJsonObject report = QJsonDocument::fromJson(reports.first()).object();
        QCOMPARE(report.value("error_message").toString(), message);
        QCOMPARE(report.value("user_id").toInt(), 42);
        QCOMPARE(report.value("client_id").toInt(), 1234);
        QVERIFY(rig.stopDaemon());
    }

    // The stop request ends the service while a report hangs on its way: the upload is given up.
    void stopsWhileAReportHangs()
    {
        HoldingReportBackend backend;
        QVERIFY(backend.start());
        ProductRig rig;
        rig.setDaemonBackendUrl(backend.server().baseUrl());
        QVERIFY(plantBrokenUpdate(rig));
        QVERIFY(rig.startDaemon(daemonEnvironment(backend.server().caFile())));

        QTcpSocket client;
        QString error;
        QVERIFY2(openClient(client, error), qPrintable(error));
        client.write("INITIALIZE/42/1234/" + QByteArray("pw").toBase64() + "/" +
                     QByteArray("e2e-client").toBase64() + "/999\nFORCE_UPDATE_NOW\n");
        QVERIFY(client.waitForBytesWritten(5000));
        QTRY_VERIFY_WITH_TIMEOUT(backend.arrived() >= 1, 15000);
        QVERIFY(rig.stopDaemon()); // ended by the stop request, not killed
    }
};

QTEST_GUILESS_MAIN(TestErrorReports)
#include "tst_errorreports.moc"
