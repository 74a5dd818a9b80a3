/*
 * Runs the real daemon against a backend that fails in several ways and checks that it stays up,
 * keeps its resources bounded and polls successfully again. The daemon is given a local TCP
 * relay's address as its backend, so the test can change what lies behind that address without
 * restarting the daemon. The relay passes TLS bytes through undecoded and counts connections,
 * which shows attempts that no backend ever logs. It lives on the test's own thread and moves data
 * only while the event loop runs, as it does inside the QTRY waits.
 */
#include "ProductRig.h"

#include <QtNetwork>
#include <QtTest>

#include <csignal>

namespace {
// Sits between the daemon and a backend: passes connections through, refuses them, or accepts
// them and never answers.
class BackendRelay : public QObject
{
public:
    // There is no mode for refusing: that case is Forward with a target port on which nothing
    // listens.
    enum class Mode
    {
        Forward,
        Hang,
    };

    BackendRelay()
    {
        // Port 0 lets the system choose a free port; port() reads it back for the daemon's URL.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, &BackendRelay::accept);
    }
    quint16 port() const { return m_server.serverPort(); }
    // A change cuts the connections of the previous mode: kept-alive ones would outlive it.
    void forwardTo(quint16 port)
    {
        dropAll();
        m_mode = Mode::Forward;
        m_target = port;
    }
    void hang()
    {
        dropAll();
        m_mode = Mode::Hang;
    }
    int connections() const { return m_connections; }
    int held() const { return m_held; }

private:
    void dropAll()
    {
        // Only direct children are taken, which are the daemon's ends; each outgoing socket is a
        // child of its incoming one and goes with it.
        for (QTcpSocket* in : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly))
            in->abort();
    }

    void accept()
    {
        while (QTcpSocket* in = m_server.nextPendingConnection()) {
            // Counted on accept in both modes, before any backend is tried, so failed attempts
            // count too.
            ++m_connections;
            // The server owns a pending socket at first; as a child of the relay it can be found
            // by dropAll().
            in->setParent(this);
            if (m_mode == Mode::Hang) {
                ++m_held;
                // The request is read and thrown away, so it does not pile up in the socket's
                // buffer.
                connect(in, &QTcpSocket::readyRead, in, [in] { in->readAll(); });
                connect(in, &QTcpSocket::disconnected, in, [this, in] {
                    --m_held;
                    in->deleteLater();
                });
                continue;
            }
            auto* out = new QTcpSocket(in);
            // Bytes that arrive before the outgoing side is connected stay in the incoming buffer,
            // and the connected handler below sends them. Reading them here already would lose the
            // start of the TLS handshake.
            connect(in, &QTcpSocket::readyRead, out, [in, out] {
                if (out->state() == QAbstractSocket::ConnectedState)
                    out->write(in->readAll());
            });
            connect(out, &QTcpSocket::connected, in, [in, out] { out->write(in->readAll()); });
            connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            // disconnectFromHost() still sends what is waiting to be written, so the end of an
            // answer is not cut off as abort() would do.
            connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            // A refused connect emits an error but no disconnected signal; without this the
            // daemon's side would stay open.
            connect(out, &QAbstractSocket::errorOccurred, in, [in] { in->disconnectFromHost(); });
            connect(in, &QTcpSocket::disconnected, in, [in] { in->deleteLater(); });
            out->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    QTcpServer m_server;
    Mode m_mode = Mode::Forward;
    quint16 m_target = 0;
    int m_connections = 0;
    int m_held = 0;
};

// Resident memory in KiB from the kernel's status file: a line "VmRSS: 20480 kB" gives 20480.
// Returns -1 when the file cannot be opened or has no such line.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB"))
                                          .match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}
} // namespace

// A backend that goes away and returns, hangs, or shows a certificate that does not verify: the
// daemon keeps serving, logs what fails, stays bounded, and polls successfully once it is back.
class TestBackendFaults : public QObject
{
    Q_OBJECT

    static int okSince(const QJsonArray& requests, int from)
    {
        // Counts answers with status 200 from index `from` on; an entry without a status reads as
        // 0 and is not counted.
        int ok = 0;
        for (int i = from; i < requests.size(); ++i)
            ok += requests[i].toObject().value("status").toInt() == 200 ? 1 : 0;
        return ok;
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
    }

    void daemonOutlivesABadBackend()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());
        const quint16 backendPort = quint16(rig.backendPort());
        BackendRelay relay;
        relay.forwardTo(backendPort);
        // Must be set before the session starts, since the daemon is launched there.
        rig.setDaemonBackendUrl(QStringLiteral("https://127.0.0.1:%1").arg(relay.port()));
        QString error;
        QVERIFY2(rig.startSignedInSession(error), qPrintable(error));
        QVERIFY(okSince(rig.waitForRequests("/api/v1/status", 2, 15000), 0) >= 2);
        const qint64 rssBefore = residentKiB(rig.daemonPid());

        // Away: nothing listens behind the relay.
        rig.stopBackend();
        const int triedAway = relay.connections();
        QTRY_VERIFY_WITH_TIMEOUT(relay.connections() >= triedAway + 3, 10000);
        QVERIFY(rig.daemonRunning());

        // Back on the same port: polls succeed again.
        QVERIFY(rig.startBackend({}, backendPort));
        QVERIFY(okSince(rig.waitForRequests("/api/v1/status", 2, 15000), 0) >= 2);

        // Hanging: connections are accepted and never answered. Each poll gives up at the connect
        // time-out, so only a few connections are open at any time.
        relay.hang();
        const int logBefore = rig.daemonLog().size();
        QVERIFY(rig.daemonLog().waitFor(": backend request failed: ", logBefore, 20000) >= 0);
        const int triedHang = relay.connections();
        int mostHeld = 0;
        // The comma expression samples held() each time the macro tests the condition, so mostHeld
        // is the highest value seen while eight more connections arrive.
        QTRY_VERIFY_WITH_TIMEOUT(
            (mostHeld = qMax(mostHeld, relay.held()), relay.connections() >= triedHang + 8), 30000);
        QVERIFY2(mostHeld <= 10, qPrintable(QString::number(mostHeld)));
        QVERIFY(rig.daemonRunning());

        // A certificate from another authority: TLS fails, nothing reaches that backend.
        QTemporaryDir otherCerts;
        QProcess certs;
        certs.start(qEnvironmentVariable("DRAVIK_SOURCE_DIR") + "/scripts/dev-certs", {otherCerts.path()});
        QVERIFY(certs.waitForFinished(60000) && certs.exitCode() == 0);
        QProcess impostor;
        impostor.start(qEnvironmentVariable("DRAVIK_BUILD_DIR") + "/dv-devbackend",
                       {"--port", "0", "--admin-port", "0", "--certs", otherCerts.path(), "--data",
                        otherCerts.filePath("data")});
        QVERIFY(impostor.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(impostor.canReadLine(), 10000);
        const QRegularExpressionMatch m =
            QRegularExpression("backend https://127.0.0.1:(\\d+) admin (http://\\S+)")
                .match(QString::fromUtf8(impostor.readLine()));
        QVERIFY(m.hasMatch());
        relay.forwardTo(quint16(m.captured(1).toInt()));
        const int triedImpostor = relay.connections();
        QTRY_VERIFY_WITH_TIMEOUT(relay.connections() >= triedImpostor + 3, 10000);
        {
            QNetworkAccessManager manager;
            std::unique_ptr<QNetworkReply> reply(
                manager.get(QNetworkRequest(QUrl(m.captured(2) + "/admin/requests"))));
            QSignalSpy done(reply.get(), &QNetworkReply::finished);
            // The spy sees only signals emitted after its creation, hence the check for a reply
            // that has already finished.
            QVERIFY(reply->isFinished() || done.wait(10000));
            QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object().value("total").toInt(), 0);
        }
        ::kill(pid_t(impostor.processId()), SIGTERM);
        QVERIFY(impostor.waitForFinished(10000));
        QVERIFY(rig.daemonRunning());

        // The real backend again: the daemon recovers without help.
        QCOMPARE(rig.admin("DELETE", "/admin/requests"), 200);
        relay.forwardTo(backendPort);
        QVERIFY(okSince(rig.waitForRequests("/api/v1/status", 2, 15000), 0) >= 2);

        // Failures leave no growth behind beyond allocator noise.
        const qint64 rssAfter = residentKiB(rig.daemonPid());
        // The limit is 16 MiB in KiB: growth from 20000 to 30000 passes, as 10000 is below 16384.
        // The first check rejects a baseline of -1.
        QVERIFY2(rssBefore > 0 && rssAfter - rssBefore < 16 * 1024,
                 qPrintable(QStringLiteral("RSS %1 kB -> %2 kB").arg(rssBefore).arg(rssAfter)));
    }
};

QTEST_GUILESS_MAIN(TestBackendFaults)
#include "tst_backendfaults.moc"
