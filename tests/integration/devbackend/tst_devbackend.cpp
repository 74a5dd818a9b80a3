/*
 * Starts one development backend for the whole run and checks its answers to HTTPS requests, while
 * its admin interface over plain HTTP sets up the situations. initTestCase() makes the
 * certificates, adds their CA to the process's default TLS configuration and takes both base
 * addresses from the backend's first output line, so it must succeed before the rest can work.
 * Nearly all requests go through call(); admin() and status() build on it, and status() also feeds
 * the reply to the daemon's own parser. The backend keeps its state between tests, so they compare
 * with an earlier reading or clear what they depend on first.
 */
#include "net/BackendConfig.h"
#include "state/DVState.h"
#include "update/SignatureVerifier.h"
#include "update/UpdateManifest.h"

#include <QtNetwork>
#include <QtTest>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>

#include <csignal>
#include <memory>

// The development backend as the daemon sees it: the real binary with certificates made by
// scripts/dev-certs, reached over HTTPS with the process's default TLS configuration plus the
// development CA, and driven through its admin interface.
class TestDevBackend : public QObject
{
    Q_OBJECT

    struct Reply
    {
        // Also stays -1 when no reply arrives within the time limit in call(), so comparing it
        // with an expected code fails the test.
        int status = -1; // -1: network or TLS failure
        QByteArray body;
    };

    // Declared before m_backend and so destroyed after it: the process is gone before the folder
    // with its certificates and data is removed.
    QTemporaryDir m_dir;
    QString m_certs;
    QProcess m_backend;
    // Both addresses are without a trailing slash; callers append paths that begin with one.
    QString m_url;
    QString m_admin;
    QNetworkAccessManager m_manager;

    // The password header carries Base64, not plain text, so tests that send a wrong password
    // encode that too.
    static QByteArray password() { return QByteArray("dev-password").toBase64(); }
    static QList<QPair<QByteArray, QByteArray>> credentials(const QByteArray& user = "1",
                                                            const QByteArray& client = "1",
                                                            const QByteArray& encodedPassword = password())
    {
        // The defaults describe client 1 of user 1, whose state most tests change and read.
        return {{"x-dv-user-id", user}, {"x-dv-password", encodedPassword}, {"x-dv-client-id", client}};
    }

    // Sends as the daemon does: a custom verb with an upload device, even an empty one.
    Reply call(const QByteArray& verb, const QString& url,
               const QList<QPair<QByteArray, QByteArray>>& headers = {}, const QByteArray& body = {})
    {
        QNetworkRequest request{QUrl(url)};
        for (const auto& header : headers)
            request.setRawHeader(header.first, header.second);
        // The request reads from this buffer while it runs. It is declared before the reply and
        // therefore destroyed after it, even on the early return.
        QBuffer upload;
        upload.setData(body);
        upload.open(QIODevice::ReadOnly);
        std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, verb, &upload));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // Waiting for a signal that has already been emitted would run into the time limit, hence
        // the check for a finished reply first.
        if (!reply->isFinished() && !finished.wait(10000))
            return {};
        Reply r;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // HTTP errors such as 401 still carry a status code and are returned with their body; the
        // attribute is missing only when no HTTP response came.
        r.status = status.isValid() ? status.toInt() : -1;
        r.body = reply->readAll();
        return r;
    }

    Reply admin(const QByteArray& verb, const QString& path, const QByteArray& json = {})
    {
        // Every admin request is labelled as JSON, even without a body. Tests that need another
        // content type, or none, use call() directly.
        return call(verb, m_admin + path, {{"content-type", "application/json"}}, json);
    }

    static rapidjson::Document parse(const QByteArray& body)
    {
        rapidjson::Document doc;
        // The length is passed explicitly, so the body need not end in NUL. Text that is not JSON
        // leaves the document null, which callers detect with IsObject().
        doc.Parse(body.constData(), static_cast<size_t>(body.size()));
        return doc;
    }

    // Returns null both for a status other than 200 and for a body that the daemon's parser
    // refuses. ownClientId tells the parser which machine is its own; the request itself is sent
    // as client 1.
    std::unique_ptr<DVState> status(int ownClientId = 1)
    {
        const Reply reply = call("GET", m_url + "/api/v1/status",
                                 credentials() << qMakePair(QByteArray("x-dv-status"), QByteArray()));
        if (reply.status != 200)
            return nullptr;
        auto state = std::make_unique<DVState>();
        if (!state->tryParseJson(parse(reply.body), ownClientId))
            return nullptr;
        return state;
    }

    static bool runDevCerts(const QString& folder)
    {
        QProcess script;
        script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        script.start(qEnvironmentVariable("DRAVIK_SOURCE_DIR") + "/scripts/dev-certs", {folder});
        // The exit code means something only after a normal exit, so that is tested first. A
        // script that cannot start or takes over a minute counts as failed.
        return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit &&
               script.exitCode() == 0;
    }

    QByteArray readFile(const QString& path)
    {
        QFile file(path);
        // A file that cannot be opened gives an empty array, just like an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        m_certs = m_dir.filePath("certs");
        // The certificates have to exist before the CA is loaded below and before the backend is
        // started with their folder.
        QVERIFY(runDevCerts(m_certs));
        // This test's own client trusts the development CA; the service's trust is not involved.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        QVERIFY(configuration.addCaCertificates(m_certs + "/ca.crt"));
        // Applies process-wide to requests without a configuration of their own, so call() needs
        // no TLS settings.
        QSslConfiguration::setDefaultConfiguration(configuration);

        m_backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 0 lets the system choose free ports, so runs do not collide; the numbers actually
        // used are read from the output below.
        m_backend.start(qEnvironmentVariable("DV_DEVBACKEND"), {"--port", "0", "--admin-port", "0", "--certs",
                                                                m_certs, "--data", m_dir.filePath("data")});
        QVERIFY(m_backend.waitForStarted());
        // Polls while events are processed, which lets the output arrive; a backend that prints
        // nothing fails here after ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.canReadLine(), 10000);
        const QString ready = QString::fromUtf8(m_backend.readLine());
        const QRegularExpressionMatch m =
            QRegularExpression("backend (https://127.0.0.1:\\d+) admin (http://127.0.0.1:\\d+)").match(ready);
        QVERIFY2(m.hasMatch(), qPrintable(ready));
        m_url = m.captured(1);
        m_admin = m.captured(2);
    }

    void cleanupTestCase()
    {
        ::kill(static_cast<pid_t>(m_backend.processId()), SIGTERM);
        // The backend must react to SIGTERM by ending in order with exit code 0; death by the
        // signal itself would not pass.
        QVERIFY(m_backend.waitForFinished(10000));
        QCOMPARE(m_backend.exitCode(), 0);
    }

    void credentialsAreChecked_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("client");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("expected");
        const QByteArray good = password();
        QTest::newRow("status") << QByteArray("GET") << "/api/v1/status" << QByteArray("1") << QByteArray("1")
                                << good << 200;
        QTest::newRow("status, second client")
            << QByteArray("GET") << "/api/v1/status" << QByteArray("1") << QByteArray("2") << good << 200;
        // "ZGV2" is valid Base64 for "dev", so this row tests a wrong password, while the next one
        // sends text that is not Base64.
        QTest::newRow("status, wrong password") << QByteArray("GET") << "/api/v1/status" << QByteArray("1")
                                                << QByteArray("1") << QByteArray("ZGV2") << 401;
        QTest::newRow("status, password not Base64")
            << QByteArray("GET") << "/api/v1/status" << QByteArray("1") << QByteArray("1")
            << QByteArray("dev-password") << 401;
        QTest::newRow("status, unknown user")
            << QByteArray("GET") << "/api/v1/status" << QByteArray("7") << QByteArray("1") << good << 401;
        // Client 99 is refused although user and password are right, so the client id is checked
        // as well.
        QTest::newRow("status, foreign client")
            << QByteArray("GET") << "/api/v1/status" << QByteArray("1") << QByteArray("99") << good << 401;
        // "1x" must not be read as 1, which a lenient number conversion would do.
        QTest::newRow("status, user not a number")
            << QByteArray("GET") << "/api/v1/status" << QByteArray("1x") << QByteArray("1") << good << 401;
        QTest::newRow("status, no headers")
            << QByteArray("GET") << "/api/v1/status" << QByteArray() << QByteArray() << QByteArray() << 401;
        QTest::newRow("stop_session") << QByteArray("PUT") << "/api/v1/stop_session" << QByteArray("1")
                                      << QByteArray("2") << good << 204;
        QTest::newRow("stop_session, wrong password")
            << QByteArray("PUT") << "/api/v1/stop_session" << QByteArray("1") << QByteArray("1")
            << QByteArray("ZGV2") << 401;
        // The row sends neither a JSON body nor its content type, yet expects 401: bad credentials
        // decide the answer before the request's content does.
        QTest::newRow("client_version, wrong password")
            << QByteArray("POST") << "/api/v1/client_version" << QByteArray("1") << QByteArray("1")
            << QByteArray("ZGV2") << 401;
        QTest::newRow("is_active_client") << QByteArray("GET") << "/api/v1/is_active_client"
                                          << QByteArray("1") << QByteArray("1") << good << 200;
        QTest::newRow("is_active_client, wrong password")
            << QByteArray("GET") << "/api/v1/is_active_client" << QByteArray("1") << QByteArray("1")
            << QByteArray("ZGV2") << 401;
    }

    void credentialsAreChecked()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, client);
        QFETCH(QByteArray, password);
        QFETCH(int, expected);
        QList<QPair<QByteArray, QByteArray>> headers;
        // An empty user stands for sending none of the three headers, as opposed to sending them
        // empty.
        if (!user.isEmpty())
            headers = credentials(user, client, password);
        QCOMPARE(call(verb, m_url + path, headers).status, expected);
    }

    void untrustedWithoutTheDevelopmentCa()
    {
        // A manager of its own shares no connections with m_manager, whose open, already accepted
        // ones could otherwise hide the refusal.
        QNetworkAccessManager stranger;
        QNetworkRequest request{QUrl(m_url + "/api/v1/status")};
        QSslConfiguration plain = QSslConfiguration::defaultConfiguration();
        // The default configuration contains the development CA since initTestCase(), so the list
        // is replaced by the system's certificates alone.
        plain.setCaCertificates(QSslConfiguration::systemCaCertificates());
        request.setSslConfiguration(plain);
        std::unique_ptr<QNetworkReply> reply(stranger.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    }

    // The state is versioned: repeated polls see the same version; each admin change and the end of
    // a session give a new version with a greater timestamp, which the daemon's own parser accepts.
    void statusChangesOnlyWhenTold()
    {
        // Each reading is compared with the one before it, so the order of the steps matters: on,
        // pending, ended, then the refused changes.
        const auto first = status();
        QVERIFY(first);
        const auto again = status();
        QVERIFY(again);
        QCOMPARE(again->statusVersion(), first->statusVersion());
        QCOMPARE(again->timestamp(), first->timestamp());
        // A state with the same version and timestamp does not count as newer, so an unchanged
        // poll gives no reason to act.
        QVERIFY(!again->isNewerThan(first.get()));

        const Reply set = admin(
            "POST", "/admin/state",
            R"({"user_id":1,"client_id":1,"vpn_status":"on","vpn_ip":"10.1.2.3","virtual_ip":"10.208.0.2"})");
        QCOMPARE(set.status, 200);
        const auto on = status();
        QVERIFY(on);
        QVERIFY(on->isNewerThan(again.get()));
        QVERIFY(on->ownMachine());
        QCOMPARE(on->ownMachine()->status(), VpnStatus::On);
        QCOMPARE(on->ownMachine()->virtualIp(), QString("10.208.0.2"));
        QCOMPARE(on->vpnAddress(), QString("10.1.2.3"));
        // The own machine, client 1, is kept apart from the others, which leaves client 2 as the
        // only entry.
        QCOMPARE(on->connectedMachines().size(), 1);
        QCOMPARE(on->connectedMachines().first()->clientId(), 2);

        // Without a user_id the change still reaches client 1 of user 1, as the next reading
        // shows.
        QCOMPARE(admin("POST", "/admin/state", R"({"client_id":1,"vpn_status":"pending"})").status, 200);
        const auto pending = status();
        QVERIFY(pending && pending->isNewerThan(on.get()));
        QCOMPARE(pending->ownMachine()->status(), VpnStatus::Pending);

        // The end of the session takes the tunnel down.
        QCOMPARE(call("PUT", m_url + "/api/v1/stop_session", credentials()).status, 204);
        // No admin request is made in between; stop_session alone must switch the machine off and
        // raise the version.
        const auto ended = status();
        QVERIFY(ended && ended->isNewerThan(pending.get()));
        QCOMPARE(ended->ownMachine()->status(), VpnStatus::Off);

        // Refused changes leave the version alone.
        QCOMPARE(admin("POST", "/admin/state", R"({"client_id":1,"vpn_status":"maybe"})").status, 400);
        QCOMPARE(admin("POST", "/admin/state", R"({"user_id":5,"client_id":1,"vpn_status":"on"})").status,
                 400);
        QCOMPARE(call("POST", m_admin + "/admin/state", {}, R"({"client_id":1,"vpn_status":"on"})").status,
                 415);
        QCOMPARE(status()->statusVersion(), ended->statusVersion());
    }

    void certificatesAreDecodable()
    {
        const rapidjson::Document doc = parse(call("GET", m_url + "/api/v1/status", credentials()).body);
        QVERIFY(doc.IsObject());
        // A member that is absent or not a string gives an empty array, because RapidJSON's
        // accessors must not be called on the wrong type. The values are PEM text wrapped once
        // more in Base64.
        auto member = [&](const char* name) {
            return doc.HasMember(name) && doc[name].IsString() ? QByteArray::fromBase64(doc[name].GetString())
                                                               : QByteArray();
        };
        const QByteArray root = member("root_certificate");
        const QByteArray client = member("client_certificate");
        const QByteArray key = member("private_key");
        // Compared byte for byte, so the backend must pass on the files as the script wrote them.
        QCOMPARE(root, readFile(m_certs + "/vpn/ca.crt"));
        QCOMPARE(client, readFile(m_certs + "/vpn/client.crt"));
        QCOMPARE(key, readFile(m_certs + "/vpn/client.key"));

        // The client certificate is issued by the root, and the key is the certificate's.
        auto pem = [](const QByteArray& text) {
            // The BIO refers to the text without copying it, so the text has to outlive it. Used
            // as a temporary, the BIO is freed right after the read call it is passed to.
            return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(text.constData(), text.size()),
                                                             BIO_free);
        };
        std::unique_ptr<X509, decltype(&X509_free)> rootCert(
            PEM_read_bio_X509(pem(root).get(), nullptr, nullptr, nullptr), X509_free);
        std::unique_ptr<X509, decltype(&X509_free)> clientCert(
            PEM_read_bio_X509(pem(client).get(), nullptr, nullptr, nullptr), X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
            PEM_read_bio_PrivateKey(pem(key).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        // The PEM readers return null on failure, so this must come before the pointers are used.
        QVERIFY(rootCert && clientCert && privateKey);
        // Checks only the signature against the root's public key, not the validity dates or the
        // chain; 1 means that it matches.
        QCOMPARE(X509_verify(clientCert.get(), X509_get0_pubkey(rootCert.get())), 1);
        QCOMPARE(X509_check_private_key(clientCert.get(), privateKey.get()), 1);
    }

    void activityFlag()
    {
        // Both values are set in turn, so a backend that always gave the same answer would fail
        // one round.
        for (bool active : {true, false}) {
            QCOMPARE(
                admin("POST", "/admin/activity",
                      active ? R"({"user_id":1,"is_active":true})" : R"({"user_id":1,"is_active":false})")
                    .status,
                200);
            const Reply reply = call("GET", m_url + "/api/v1/is_active_client", credentials());
            QCOMPARE(reply.status, 200);
            const rapidjson::Document doc = parse(reply.body);
            // The type is checked before GetBool(), which RapidJSON allows only on a boolean.
            QVERIFY(doc.IsObject() && doc.HasMember("is_active") && doc["is_active"].IsBool());
            QCOMPARE(doc["is_active"].GetBool(), active);
        }
    }

    // An offered installer is downloadable, and its signature verifies with the public key that
    // scripts/dev-certs wrote as hex for the build.
    void updateOfferAndSignedInstaller()
    {
        const QByteArray body = R"({"client_version":"0.0.14"})";
        const auto versionHeaders = credentials()
                                    << qMakePair(QByteArray("content-type"), QByteArray("application/json"));
        // Withdraws any offer left from before; without one the answer to client_version is 204
        // with no body.
        QCOMPARE(admin("DELETE", "/admin/update").status, 200);
        Reply offer = call("POST", m_url + "/api/v1/client_version", versionHeaders, body);
        QCOMPARE(offer.status, 204);
        QVERIFY(offer.body.isEmpty());

        QByteArray installer(300 * 1024, '\0');
        // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so that neighbouring
        // blocks differ. Byte 0 is 0, while byte 256 is 1792 + 1, stored as 1. A block lost,
        // repeated or swapped in transfer therefore shows in the comparison.
        for (int i = 0; i < installer.size(); ++i)
            installer[i] = static_cast<char>(i * 7 + i / 251);
        // The installer is uploaded before the offer below refers to it by name.
        QCOMPARE(call("PUT", m_admin + "/admin/installers/installer-0.0.15",
                      {{"content-type", "application/octet-stream"}}, installer)
                     .status,
                 200);
        QCOMPARE(
            admin(
                "POST", "/admin/update",
                R"({"latest_client_version":"0.0.15","installer":"installer-0.0.15","friendly_name":"New, big","compulsory_upgrade":true})")
                .status,
            200);
        // The very request that got 204 above now gets the offer, so only the admin change can
        // have made the difference.
        offer = call("POST", m_url + "/api/v1/client_version", versionHeaders, body);
        QCOMPARE(offer.status, 200);
        const rapidjson::Document doc = parse(offer.body);
        QVERIFY(doc.IsObject());
        QCOMPARE(QString(doc["latest_client_version"].GetString()), QString("0.0.15"));
        QCOMPARE(QString(doc["friendly_name"].GetString()), QString("New, big"));
        QVERIFY(doc["compulsory_upgrade"].IsTrue());
        const QString url = doc["download_url"].GetString();
        // The download address is complete and lies on the HTTPS side, so it is used below as it
        // stands.
        QCOMPARE(url, m_url + "/installers/installer-0.0.15");

        // A client that already runs the offered version is offered nothing.
        QCOMPARE(
            call("POST", m_url + "/api/v1/client_version", versionHeaders, R"({"client_version":"0.0.15"})")
                .status,
            204);

        const Reply download = call("GET", url);
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, installer);
        // The manifest names the offered version and the installer's size and digest; its signature
        // verifies with the key that the build is configured with.
        const Reply manifest = call("GET", url + ".manifest");
        QCOMPARE(manifest.status, 200);
        UpdateManifest parsed;
        QVERIFY(UpdateManifest::parse(manifest.body, parsed));
        QCOMPARE(parsed.version(), QStringLiteral("0.0.15"));
        QCOMPARE(parsed.size(), qint64(installer.size()));
        QCOMPARE(parsed.sha512(), QCryptographicHash::hash(installer, QCryptographicHash::Sha512));
        const Reply signature = call("GET", url + ".manifest.sig");
        QCOMPARE(signature.status, 200);
        // trimmed() removes white space around the hex digits, such as a final line break, before
        // the key is read.
        const SignatureVerifier verifier(readFile(m_certs + "/update-signing.pub.hex").trimmed());
        QVERIFY(verifier.hasKey());
        QString reason;
        // The signature covers the manifest exactly as received, and the manifest's digest covers
        // the installer, so together they vouch for the download.
        QVERIFY2(verifier.verify(manifest.body, signature.body, &reason), qPrintable(reason));
        // Only the installer on offer has a manifest.
        QCOMPARE(call("GET", m_url + "/installers/other.manifest").status, 404);

        QCOMPARE(call("GET", m_url + "/installers/missing").status, 404);
        QCOMPARE(call("GET", m_url + "/installers/missing.manifest.sig").status, 404);
        // Decoded, the name is "../certs/ca.key". The encoded slashes must not lead out of the
        // installers folder, so the answer is the same as for a missing file.
        QCOMPARE(call("GET", m_url + "/installers/..%2Fcerts%2Fca.key").status, 404);
        // A name that begins with a dot is refused at upload already, with 400.
        QCOMPARE(call("PUT", m_admin + "/admin/installers/.hidden",
                      {{"content-type", "application/octet-stream"}}, "x")
                     .status,
                 400);
        // Leaves the backend without an offer, as the test found it after its first step.
        QCOMPARE(admin("DELETE", "/admin/update").status, 200);
    }

    void errorReportsAreStored()
    {
        const QDir reports(m_dir.filePath("data/error_reports"));
        // Only the difference is checked, so reports that are already stored do not matter.
        const int before = reports.entryList(QDir::Files).size();
        const QByteArray report =
            R"({"minidump_content":"","error_message":"boom \u00e9","client_id":-1,"user_id":-1})";
        QCOMPARE(
            call("POST", m_url + "/api/error_report", {{"content-type", "application/json"}}, report).status,
            201);
        QCOMPARE(call("POST", m_url + "/api/error_report", {{"content-type", "application/json"}}, "not json")
                     .status,
                 400);
        const QStringList files = reports.entryList(QDir::Files, QDir::Name);
        // Exactly one more file: the body that is not JSON was refused with 400 and must not be
        // stored.
        QCOMPARE(files.size(), before + 1);
        // Takes the last file by name as the new one, which relies on names that sort in the order
        // the reports arrive.
        QCOMPARE(readFile(reports.filePath(files.last())), report);

        const rapidjson::Document listed = parse(admin("GET", "/admin/error_reports").body);
        QVERIFY(listed.IsObject() && listed["files"].IsArray());
        // The admin listing must end with the same file, so it follows the same order as the
        // sorted folder.
        QCOMPARE(QString(listed["files"][listed["files"].Size() - 1].GetString()), files.last());
    }

    void requestsAreListed()
    {
        // Starts from an empty list, so the two status requests below are the only ones expected
        // for that path.
        QCOMPARE(admin("DELETE", "/admin/requests").status, 200);
        QCOMPARE(call("GET", m_url + "/api/v1/status",
                      credentials("1", "2") << qMakePair(QByteArray("x-dv-status"), QByteArray("v7")))
                     .status,
                 200);
        QCOMPARE(call("GET", m_url + "/api/v1/status", credentials("1", "2", "ZGV2")).status, 401);
        // A request is listed once its reply has gone out, which the client may see first.
        rapidjson::Document doc;
        // Asks again every 20 ms until both requests are listed or five seconds have passed. It
        // stops without failing itself; the count is checked afterwards.
        for (QDeadlineTimer deadline(5000);; QThread::msleep(20)) {
            doc = parse(admin("GET", "/admin/requests?path=/api/v1/status").body);
            QVERIFY(doc.IsObject() && doc["requests"].IsArray());
            if (doc["requests"].Size() >= 2 || deadline.hasExpired())
                break;
        }
        // Taken only after the loop, because each round replaces the document and would leave
        // earlier references dangling.
        const auto& requests = doc["requests"];
        QCOMPARE(requests.Size(), 2u);
        const auto& first = requests[0];
        QCOMPARE(QString(first["method"].GetString()), QString("GET"));
        QCOMPARE(QString(first["path"].GetString()), QString("/api/v1/status"));
        QCOMPARE(first["status"].GetInt(), 200);
        QVERIFY(QDateTime::fromString(first["time"].GetString(), Qt::ISODateWithMs).isValid());
        QCOMPARE(QString(first["headers"]["x-dv-client-id"].GetString()), QString("2"));
        QCOMPARE(QString(first["headers"]["x-dv-status"].GetString()), QString("v7"));
        // The password is not shown.
        QCOMPARE(QString(first["headers"]["x-dv-password"].GetString()), QString("(hidden)"));
        // Searches the unfiltered list for the Base64 form, so the password must not show up under
        // another path or field either.
        QVERIFY(!admin("GET", "/admin/requests").body.contains(password()));
        // The refused request is listed too, after the accepted one, so the list keeps the order
        // of arrival.
        QCOMPARE(requests[1]["status"].GetInt(), 401);
    }

    // Running the script again keeps every key, so the build's public key stays valid.
    void devCertsKeepExistingKeys()
    {
        // backend.crt is the one certificate among the keys: it must not be issued again while its
        // key stays.
        const QStringList files{"ca.key",         "backend.crt",        "vpn/ca.key",
                                "vpn/client.key", "update-signing.key", "update-signing.pub.hex"};
        QMap<QString, QByteArray> before;
        for (const QString& f : files)
            before[f] = readFile(m_certs + "/" + f);
        // Uses the same folder as initTestCase(), where the files already exist, so this is a true
        // second run.
        QVERIFY(runDevCerts(m_certs));
        for (const QString& f : files)
            QCOMPARE(readFile(m_certs + "/" + f), before[f]);
        // Masks out all but the read bits of group and others; an empty result means that neither
        // can read the private key.
        QCOMPARE(QFileInfo(m_certs + "/vpn/client.key").permissions() & (QFile::ReadOther | QFile::ReadGroup),
                 QFileDevice::Permissions());
    }
};

// Creates a QCoreApplication, which supplies the event loop for network and process signals
// without needing a display.
QTEST_GUILESS_MAIN(TestDevBackend)
#include "tst_devbackend.moc"
