#include "DaemonClient.h"
#include "ProductRig.h"
#include "channel/ServerSocket.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// Who may drive the running daemon over its client port: the user behind each connection is looked
// up for real, connections of other users are refused and closed, and neither they nor web pages
// take the client slot, the daemon's descriptors or its polling away from the real client.
namespace {
const QString kRefusedUid =
    QStringLiteral("ERROR: ServerSocket::on_newConnection: refusing a connection from uid %1, who may not "
                   "drive the service.");
const QString kReceived = QStringLiteral("DEBUG: ServerSocket::processLineFromSocket: received line: ");
constexpr uint kNobody = 65534;
constexpr uint kDaemonUser = 1;

// The group file of this test process's own mount namespace: the machine's groups plus "dravik".
class DriverGroup
{
public:
    bool install(const QString& members, QString& error)
    {
        QFile machine(QStringLiteral("/etc/group"));
        if (!machine.open(QIODevice::ReadOnly) || !m_file.open()) {
            error = QStringLiteral("cannot copy /etc/group");
            return false;
        }
        m_file.write(machine.readAll() + "dravik:x:4242:" + members.toUtf8() + "\n");
        m_file.flush();
        if (::mount(QFile::encodeName(m_file.fileName()).constData(), "/etc/group", nullptr, MS_BIND,
                    nullptr) != 0) {
            error = QStringLiteral("cannot bind a group file: ") + qt_error_string(errno);
            return false;
        }
        m_mounted = true;
        return true;
    }
    ~DriverGroup()
    {
        if (m_mounted)
            ::umount2("/etc/group", MNT_DETACH);
    }

private:
    QTemporaryFile m_file;
    bool m_mounted = false;
};

QString peerClientPath()
{
    return qEnvironmentVariable("DRAVIK_PEER_CLIENT");
}

// Runs the peer client as `uid`; its summary line ("accepted=.. refused=.. other=.. closed=..").
QString connectAs(uint uid, int count, int waitMs, const QStringList& lines)
{
    QProcess peer;
    peer.start(peerClientPath(),
               QStringList{QString::number(uid), "8712", QString::number(count), QString::number(waitMs)} +
                   lines);
    if (!peer.waitForFinished(120000))
        return QStringLiteral("timed out");
    return QString::fromUtf8(peer.readAllStandardOutput() + peer.readAllStandardError()).trimmed();
}

// User and system CPU time of a process so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command name, which is in parentheses: utime and stime are 14 and 15.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

QString initLine(int user, int client, const QString& password)
{
    return QStringLiteral("INITIALIZE/%1/%2/%3/%4/4242")
        .arg(user)
        .arg(client)
        .arg(QString::fromLatin1(password.toUtf8().toBase64()),
             QString::fromLatin1(QByteArray("x").toBase64()));
}
} // namespace

class TestClientAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
        // The group file is replaced in a mount namespace of this process only.
        QVERIFY2(::unshare(CLONE_NEWNS) == 0, qPrintable(qt_error_string(errno)));
        QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        QVERIFY(QFile::exists(peerClientPath()));
    }

    void onlyAllowedUsersDriveTheService_data()
    {
        QTest::addColumn<QString>("members"); // of the group "dravik"; null: no such group
        QTest::addColumn<uint>("uid");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("root") << QString() << 0u << true;
        QTest::newRow("another user, no group, nobody at the machine") << QString() << kNobody << false;
        QTest::newRow("member of the group") << QStringLiteral("nobody") << kNobody << true;
        QTest::newRow("not a member of the group") << QStringLiteral("nobody") << kDaemonUser << false;
    }

    void onlyAllowedUsersDriveTheService()
    {
        QFETCH(QString, members);
        QFETCH(uint, uid);
        QFETCH(bool, accepted);

        DriverGroup group;
        QString error;
        if (!members.isNull())
            QVERIFY2(group.install(members, error), qPrintable(error));
        ProductRig rig;
        QVERIFY(rig.startBackend());
        QVERIFY(rig.writeCredentials(1, 1, QStringLiteral("dev-password")));
        QVERIFY(rig.startDaemon());

        // The signed-in user's session is what a hostile user would end.
        const QString summary = connectAs(uid, 1, accepted ? 500 : 5000, {"PING", "TERMINATE_SESSION"});
        if (accepted) {
            QCOMPARE(summary, QStringLiteral("accepted=1 refused=0 other=0 closed=0"));
            QVERIFY(rig.daemonLog().waitFor(kReceived + "TERMINATE_SESSION", 0, 5000) >= 0);
            return;
        }
        QCOMPARE(summary, QStringLiteral("accepted=0 refused=1 other=0 closed=1"));
        QVERIFY(rig.daemonLog().waitFor(kRefusedUid.arg(uid), 0, 5000) >= 0);

        // The refused lines were never read: the real client is served and the session goes on.
        DaemonClient client;
        QString greeting;
        QVERIFY2(client.open(8712, 5000, greeting, error), qPrintable(error));
        QCOMPARE(greeting, QString::fromLatin1(DaemonClient::kAccepted));
        QVERIFY(client.send(QStringLiteral("PING")));
        QVERIFY(rig.daemonLog().waitFor(kReceived + "PING", 0, 5000) >= 0);
        QVERIFY(rig.daemonLog().waitFor(kReceived + "TERMINATE_SESSION", 0, 0) < 0);
        QVERIFY(rig.requests(QStringLiteral("/api/v1/stop_session")).isEmpty());
    }

    // Refused connections that their clients keep open cost the daemon nothing.
    void refusedConnectionsLeaveNoDescriptors()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());
        QVERIFY(rig.startDaemon());
        QCOMPARE(connectAs(kNobody, 20, 5000, {}), QStringLiteral("accepted=0 refused=20 other=0 closed=20"));
        const int before = openDescriptors(rig.daemonPid());
        QVERIFY(before > 0);

        QProcess peer;
        peer.start(peerClientPath(), {QString::number(kNobody), "8712", "2000", "5000", "--hold"});
        QVERIFY(peer.waitForStarted(10000));
        QVERIFY(
            QTest::qWaitFor([&] { return peer.canReadLine() || peer.state() != QProcess::Running; }, 120000));
        QCOMPARE(QString::fromUtf8(peer.readLine()).trimmed(),
                 QStringLiteral("accepted=0 refused=2000 other=0 closed=2000"));
        const int during = openDescriptors(rig.daemonPid());
        qInfo("descriptors of the daemon: %d before, %d with 2000 refused connections held open", before,
              during);
        QVERIFY(during <= before + 2);

        DaemonClient client;
        QString greeting, error;
        QVERIFY2(client.open(8712, 5000, greeting, error), qPrintable(error));
        QCOMPARE(greeting, QString::fromLatin1(DaemonClient::kAccepted));
        peer.closeWriteChannel();
        QVERIFY(peer.waitForFinished(10000));
    }

    // Eight processes of another user open connections in a loop for a few seconds, as fast as the
    // daemon answers them. The daemon refuses each, writes a few lines in all and one count at the
    // end of the minute, keeps no descriptor of them, and serves the real client meanwhile.
    void aFloodOfRefusedConnectionsCostsLittle()
    {
        constexpr int kFlooders = 8;
        constexpr int kFloodMs = 5000;
        ProductRig rig;
        QVERIFY(rig.startBackend());
        QVERIFY(rig.writeCredentials(1, 1, QStringLiteral("dev-password")));
        QVERIFY(rig.startDaemon());
        const qint64 pid = rig.daemonPid();
        const int descriptorsBefore = openDescriptors(pid);
        const double cpuBefore = cpuSeconds(pid);
        const int from = rig.daemonLog().size();

        QElapsedTimer flood;
        flood.start();
        std::vector<std::unique_ptr<QProcess>> flooders;
        for (int i = 0; i < kFlooders; ++i) {
            flooders.push_back(std::make_unique<QProcess>());
            flooders.back()->start(peerClientPath(), {QString::number(kNobody), "8712", "100000", "5000",
                                                      "--for", QString::number(kFloodMs), "PING"});
            QVERIFY(flooders.back()->waitForStarted(10000));
        }
        const auto flooding = [&] {
            return std::any_of(flooders.begin(), flooders.end(),
                               [](const auto& f) { return f->state() != QProcess::NotRunning; });
        };
        int descriptorsMost = 0;
        const auto sample = [&] { descriptorsMost = std::max(descriptorsMost, openDescriptors(pid)); };

        // Well into the flood, the real client comes, is greeted and has its lines handled.
        QTest::qWait(1500);
        sample();
        QElapsedTimer serving;
        serving.start();
        DaemonClient client;
        QString greeting, error;
        QVERIFY2(client.open(8712, 10000, greeting, error), qPrintable(error));
        const qint64 greetedMs = serving.elapsed();
        QCOMPARE(greeting, QString::fromLatin1(DaemonClient::kAccepted));
        QVERIFY(client.send(QStringLiteral("PING")));
        QVERIFY(rig.daemonLog().waitFor(kReceived + "PING", from, 10000) >= 0);
        const qint64 servedMs = serving.elapsed();
        client.setKeepAlive(true);
        QVERIFY(flooding());

        while (flooding()) {
            sample();
            QTest::qWait(100);
        }
        const double floodSeconds = flood.elapsed() / 1000.0;
        const double cpu = cpuSeconds(pid) - cpuBefore;
        const int linesOfFlood = rig.daemonLog().size() - from;
        int refused = 0, unanswered = 0;
        for (const auto& flooder : flooders) {
            QCOMPARE(flooder->exitCode(), 0);
            const QString summary = QString::fromUtf8(flooder->readAllStandardOutput()).trimmed();
            const QRegularExpressionMatch counts =
                QRegularExpression(QStringLiteral("^accepted=0 refused=(\\d+) other=(\\d+) closed=(\\d+)$"))
                    .match(summary);
            QVERIFY2(counts.hasMatch(), qPrintable(summary));
            // Every connection was answered or closed by the daemon: none was left open.
            QCOMPARE(counts.captured(3).toInt(), counts.captured(1).toInt() + counts.captured(2).toInt());
            refused += counts.captured(1).toInt();
            unanswered += counts.captured(2).toInt();
        }
        QTest::qWait(500);
        const int descriptorsAfter = openDescriptors(pid);
        qInfo("flood: %d connections refused and %d closed unanswered in %.1f s (%.0f a second)", refused,
              unanswered, floodSeconds, (refused + unanswered) / floodSeconds);
        qInfo("daemon: %.2f s of CPU (%.0f %% of a core), %d log lines", cpu, 100 * cpu / floodSeconds,
              linesOfFlood);
        qInfo("client: greeted after %lld ms, its first line handled after %lld ms", greetedMs, servedMs);
        qInfo("descriptors of the daemon: %d before, at most %d during, %d after (the client's included)",
              descriptorsBefore, descriptorsMost, descriptorsAfter);

        QVERIFY(refused + unanswered >= 100);
        // One refusal in full; a line per refusal would be thousands.
        QCOMPARE(rig.daemonLog().count(kRefusedUid.arg(kNobody)), 1);
        QVERIFY2(linesOfFlood < 200, qPrintable(rig.daemonLog().dump()));
        QVERIFY(rig.daemonLog().find(QStringLiteral("deemed dead"), from) < 0);
        QVERIFY(descriptorsMost <= descriptorsBefore + ServerSocket::kMaxWaitingConnections + kFlooders + 4);
        QVERIFY(descriptorsAfter <= descriptorsBefore + 2);
        // Generous: the flooders have the same two cores.
        QVERIFY(cpu < 0.9 * floodSeconds);

        // The minute's count names every connection of the flood after the first.
        const int summary =
            rig.daemonLog().waitFor(QStringLiteral("ERROR: ServerSocket::on_newConnection - "), from, 75000);
        QVERIFY(summary >= 0);
        QCOMPARE(
            rig.daemonLog().entry(summary),
            QStringLiteral(
                "ERROR: ServerSocket::on_newConnection - %1 connections of uid %2 refused in the last 60 s")
                .arg(refused + unanswered)
                .arg(kNobody));
        QVERIFY(client.isConnected());
        QVERIFY(rig.daemonLog().find(QStringLiteral("deemed dead"), from) < 0);
    }

    // A web page that knocks every second neither stops the daemon's polling nor holds it off.
    void pollersKeepPollingWhileABrowserKnocks()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());
        QVERIFY(rig.writeCredentials(1, 1, QStringLiteral("dev-password")));
        QVERIFY(rig.startDaemon());

        // A real client signs in, which stops polling, and leaves; the page starts knocking at once,
        // before the client's watchdog has expired.
        int knocks = 0;
        QTimer browser;
        browser.setInterval(1000);
        connect(&browser, &QTimer::timeout, [&] {
            auto* socket = new QTcpSocket(&browser);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->connectToHost(QHostAddress::LocalHost, 8712);
            socket->write("POST / HTTP/1.1\r\nHost: 127.0.0.1:8712\r\nContent-Type: text/plain\r\n\r\n" +
                          initLine(1, 2, "x").toUtf8() + "\n");
            ++knocks;
        });
        {
            DaemonClient client;
            QString greeting, error;
            QVERIFY2(client.open(8712, 5000, greeting, error), qPrintable(error));
            QVERIFY(client.send(initLine(1, 1, QStringLiteral("dev-password"))));
            QVERIFY(rig.daemonLog().waitFor(
                        QStringLiteral("DEBUG: ServerSocket::processLineFromSocket: received init"), 0,
                        5000) >= 0);
            client.close(5000);
        }
        browser.start();
        QTest::qWait(1500);
        QCOMPARE(rig.admin("DELETE", "/admin/requests"), 200);
        QTest::qWait(8000);
        browser.stop();

        const int polls = rig.requests(QStringLiteral("/api/v1/status")).size();
        QVERIFY(knocks >= 8);
        QVERIFY2(polls >= 4, qPrintable(QString::number(polls)));
        QVERIFY(rig.daemonLog().count(
                    "ERROR: ServerSocket::on_readyRead: client line looks like HTTP, closing the client "
                    "connection.") >= 8);
    }
};

QTEST_GUILESS_MAIN(TestClientAccess)
#include "tst_clientaccess.moc"
