#include "DaemonClient.h"
#include "ProductRig.h"

#include <QtTest>

// The daemon as a user meets it: credentials from the start-up block or from a client, the client
// going quiet, the backend's polls and status documents, and a second user taking over.
class TestSession : public QObject
{
    Q_OBJECT

    static QString header(const QJsonValue& request, const char* name)
    {
        return request.toObject().value("headers").toObject().value(QLatin1String(name)).toString();
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QString initLine(int user, int client, const QString& password)
    {
        return QStringLiteral("INITIALIZE/%1/%2/%3/%4/4242")
            .arg(user)
            .arg(client)
            .arg(QString::fromLatin1(password.toUtf8().toBase64()),
                 QString::fromLatin1(QByteArray("e2e-client").toBase64()));
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
    }

    void credentialsFromTheBlockAndAQuietClient()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());
        QVERIFY(rig.writeCredentials(1, 1, QStringLiteral("dev-password")));
        QVERIFY(rig.startDaemon());

        // The session that opens with the start asks for its state at once, whatever the pollers do:
        // the certificates are there before the first connect.
        const QJsonArray first = rig.waitForRequests("/api/v1/status", 1, 10000);
        QCOMPARE(first.size(), 1);

        DaemonClient client;
        QString greeting, error;
        QVERIFY2(client.open(8712, 5000, greeting, error), qPrintable(error));
        QCOMPARE(greeting, QString::fromLatin1(DaemonClient::kAccepted));
        QElapsedTimer quiet;
        quiet.start();

        // Nothing is polled while the client may still speak; 2 s of silence hand polling back.
        QVERIFY(rig.waitForRequests("/api/v1/status", 2, 10000).size() >= 2);
        QVERIFY2(quiet.elapsed() >= 1900, qPrintable(QString::number(quiet.elapsed())));
        QVERIFY(rig.daemonLog().waitFor("INFO: ServerSocket::on_timerTick: client process  deemed dead", 0,
                                        1000) >= 0);
        QCOMPARE(header(first[0], "x-dv-user-id"), QStringLiteral("1"));
        QCOMPARE(header(first[0], "x-dv-client-id"), QStringLiteral("1"));
        QCOMPARE(header(first[0], "x-dv-status"), QString());
        QCOMPARE(first[0].toObject().value("status").toInt(), 200); // the password was right

        // The backend wants this machine's tunnel: the certificates land in the user's folder.
        QCOMPARE(rig.admin("POST", "/admin/state",
                           R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":"127.0.0.1"})"),
                 200);
        const QString userFolder = rig.appDataFolder() + "/1";
        for (const char* name : {"ca.crt", "client.crt", "client.key"}) {
            const QByteArray expected = readFile(rig.devCerts() + "/vpn/" + name);
            QVERIFY(!expected.isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(readFile(userFolder + "/" + name), expected, 10000);
        }
        QCOMPARE(QFile::permissions(userFolder + "/client.key") & 0x7077,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(QFile::permissions(userFolder) & 0x7077,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        // Later polls name the status version that the daemon holds.
        QByteArray status;
        QCOMPARE(rig.admin("GET", "/admin/status?user_id=1", {}, &status), 200);
        const QString version = QJsonDocument::fromJson(status).object().value("status_version").toString();
        QVERIFY(!version.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(header(rig.requests("/api/v1/status").last(), "x-dv-status") == version,
                                 10000);
        QVERIFY(rig.daemonRunning());
    }

    void secondUserTakesOver()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend({{1, "alpha", {1}}, {2, "bravo", {2}}}));
        QVERIFY(rig.startDaemon());
        QVERIFY(rig.daemonLog().waitFor("INFO: DvDaemon::init: no password found in shared memory.", 0,
                                        1000) >= 0);

        // User A signs in; once the client leaves, the daemon polls with A's credentials.
        {
            DaemonClient a;
            QString greeting, error;
            QVERIFY2(a.open(8712, 5000, greeting, error), qPrintable(error));
            QVERIFY(a.send(initLine(1, 1, "alpha")));
            QVERIFY(rig.daemonLog().waitFor("INFO: Starting logging at " + rig.appDataFolder() + "/1/", 0,
                                            5000) >= 0);
            a.close(5000);
        }
        const QJsonArray pollsOfA = rig.waitForRequests("/api/v1/status", 1, 10000);
        QVERIFY(!pollsOfA.isEmpty());
        QCOMPARE(header(pollsOfA[0], "x-dv-user-id"), QStringLiteral("1"));
        QCOMPARE(pollsOfA[0].toObject().value("status").toInt(), 200);

        // Client B signs in: A's session ends at the backend, logging goes back to the common
        // folder and on into B's folder.
        DaemonClient b;
        QString greeting, error;
        QVERIFY2(b.open(8712, 5000, greeting, error), qPrintable(error));
        QCOMPARE(greeting, QString::fromLatin1(DaemonClient::kAccepted));
        const int before = rig.daemonLog().size();
        QVERIFY(b.send(initLine(2, 2, "bravo")));
        const QJsonArray stops = rig.waitForRequests("/api/v1/stop_session", 1, 10000);
        QCOMPARE(stops.size(), 1);
        QCOMPARE(stops[0].toObject().value("method").toString(), QStringLiteral("PUT"));
        QCOMPARE(header(stops[0], "x-dv-user-id"), QStringLiteral("1"));
        QCOMPARE(header(stops[0], "x-dv-client-id"), QStringLiteral("1"));
        QCOMPARE(stops[0].toObject().value("status").toInt(), 204); // A's password
        const int common =
            rig.daemonLog().waitFor("INFO: Starting logging at " + rig.commonFolder() + "/", before, 5000);
        QVERIFY(common >= 0);
        QVERIFY(rig.daemonLog().waitFor("INFO: Starting logging at " + rig.appDataFolder() + "/2/", common,
                                        5000) >= 0);

        // From now on only B's credentials reach the backend, on both pollers. The session's end
        // stopped the client watchdog; B's next PING starts it again, and once B has gone quiet
        // the daemon polls.
        QCOMPARE(rig.admin("DELETE", "/admin/requests"), 200);
        b.setKeepAlive(true);
        QVERIFY(rig.daemonLog().waitFor("DEBUG: ServerSocket::processLineFromSocket: received line: PING",
                                        common, 5000) >= 0);
        b.close(5000);
        QVERIFY(rig.waitForRequests("/api/v1/client_version", 1, 15000).size() >= 1);
        QVERIFY(rig.waitForRequests("/api/v1/status", 3, 15000).size() >= 3);
        for (const QJsonValue& request : rig.requests()) {
            QCOMPARE(header(request, "x-dv-user-id"), QStringLiteral("2"));
            QCOMPARE(header(request, "x-dv-client-id"), QStringLiteral("2"));
            // 204: no newer document than the one named in x-dv-status; never 401.
            const int status = request.toObject().value("status").toInt();
            QVERIFY2(status == 200 || status == 204, qPrintable(QString::number(status)));
        }
        QVERIFY(rig.daemonRunning());
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
