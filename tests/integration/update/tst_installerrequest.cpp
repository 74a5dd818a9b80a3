#include "LogCapture.h"
#include "TestHttpsServer.h"
#include "UpdateSigningKey.h"
#include "backend/BackendConfig.h"
#include "backend/Update.h"
#include "update/InstallerRequest.h"
#include "update/SignatureVerifier.h"

#include <QtTest>

#include <httplib.h>

namespace {
const qint64 kChunk = 64 * 1024;
const qint64 kLargeSize = 50 * 1024 * 1024;

// The large body, produced and checked chunk by chunk, never whole: byte n is (n * 7919) % 251.
QByteArray largeChunk(qint64 offset, qint64 size)
{
    static const QByteArray pattern = [] {
        QByteArray p(static_cast<int>(kChunk + 251), Qt::Uninitialized);
        for (int i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>((i * 7919) % 251);
        return p;
    }();
    return pattern.mid(static_cast<int>(offset % 251), static_cast<int>(size));
}

// Peak resident memory of this process so far, in KiB.
qint64 peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

void serveBytes(httplib::SSLServer& server, const std::string& path, const QByteArray& body)
{
    const std::string copy = body.toStdString();
    server.Get(path, [copy](const httplib::Request&, httplib::Response& res) {
        res.set_content(copy, "application/octet-stream");
    });
}
} // namespace

class TestInstallerRequest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_work;
    QString m_tempRoot; // $TMPDIR: where the download folders appear
    TestHttpsServer m_server;
    UpdateSigningKey m_key;
    UpdateSigningKey m_otherKey;
    const QByteArray m_installer = QByteArray("#!/bin/sh\necho new version\n").repeated(40);
    QByteArray m_largeSignature;
    QByteArray m_largeDigest;

    QStringList downloadFolders() const
    {
        return QDir(m_tempRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    struct Outcome
    {
        bool sent = false;
        QList<QString> available;
        QList<QNetworkReply::NetworkError> failures;
    };

    Outcome download(const QString& url, const QByteArray& key)
    {
        Update update;
        update.setDownloadUrl(url);
        InstallerRequest request(&update, key);
        QSignalSpy available(&request, &InstallerRequest::sig_installerAvailable);
        QSignalSpy failed(&request, &InstallerRequest::sig_RequestFailed);
        Outcome outcome;
        outcome.sent = request.sendHttpRequest();
        if (outcome.sent)
            [&] { QTRY_VERIFY_WITH_TIMEOUT(available.count() + failed.count() > 0, 60000); }();
        for (const auto& args : available)
            outcome.available.append(args.at(0).toString());
        for (const auto& args : failed)
            outcome.failures.append(args.at(0).value<QNetworkReply::NetworkError>());
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QVERIFY(m_otherKey.isValid());
        QDir(m_work.path()).mkpath("tmp");
        m_tempRoot = m_work.filePath("tmp");
        qputenv("TMPDIR", m_tempRoot.toLocal8Bit());
        QCOMPARE(QDir::tempPath(), m_tempRoot);

        auto& server = m_server.server();
        const QString installerFile = m_work.filePath("installer.ref");
        writeFile(installerFile, m_installer);
        const QByteArray signature = m_key.sign(installerFile);
        writeFile(m_work.filePath("other.ref"), m_installer + "tampered");
        QCOMPARE(signature.size(), 64);

        serveBytes(server, "/ok/installer", m_installer);
        serveBytes(server, "/ok/installer.sig", signature);
        serveBytes(server, "/nosig/installer", m_installer);
        serveBytes(server, "/badsig/installer", m_installer);
        serveBytes(server, "/badsig/installer.sig", m_key.sign(m_work.filePath("other.ref")));
        serveBytes(server, "/otherkey/installer", m_installer);
        serveBytes(server, "/otherkey/installer.sig", m_otherKey.sign(installerFile));
        serveBytes(server, "/longsig/installer", m_installer);
        serveBytes(server, "/longsig/installer.sig", signature.repeated(4096));
        serveBytes(server, "/shortsig/installer", m_installer);
        serveBytes(server, "/shortsig/installer.sig", signature.left(63));
        serveBytes(server, "/errorpage/installer", m_installer);
        server.Get("/errorpage/installer.sig", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(std::string(100000, 'x'), "text/html");
        });
        server.Get("/missing/installer", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>no such installer</html>", "text/html");
        });
        server.Get("/moved/installer", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/ok/installer");
        });
        server.Get("/broken/installer", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= 1024 * 1024)
                                                     return false; // the connection breaks off
                                                 const QByteArray c = largeChunk(offset, kChunk);
                                                 sink.write(c.constData(), c.size());
                                                 return true;
                                             });
        });
        server.Get("/large/installer", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 const qint64 left = kLargeSize - qint64(offset);
                                                 if (left <= 0) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const QByteArray c = largeChunk(offset, qMin(kChunk, left));
                                                 sink.write(c.constData(), c.size());
                                                 return true;
                                             });
        });
        server.Get("/large/installer.sig", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_largeSignature.toStdString(), "application/octet-stream");
        });

        // The large body's reference copy, written chunk by chunk, signed, then dropped.
        {
            const QString reference = m_work.filePath("large.ref");
            QFile f(reference);
            QVERIFY(f.open(QIODevice::WriteOnly));
            for (qint64 offset = 0; offset < kLargeSize; offset += kChunk)
                f.write(largeChunk(offset, kChunk));
            f.close();
            m_largeSignature = m_key.sign(reference);
            m_largeDigest = SignatureVerifier::fileDigest(reference);
            QFile::remove(reference);
        }

        QVERIFY(m_server.start());
        qputenv("DRAVIK_BACKEND_CA", m_server.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
    }

    void cleanup()
    {
        QDir(m_tempRoot).removeRecursively();
        QDir().mkpath(m_tempRoot);
        m_server.clearRequests();
    }

    // Runs first, while the peak resident memory still reflects this process's set-up only.
    void streamsLargeBodyToDisk()
    {
        // Warm up TLS and the network stack so that the measurement sees the body alone.
        QCOMPARE(download(m_server.baseUrl() + "/ok/installer", m_key.publicKeyHex()).available.size(), 1);
        cleanup();

        const qint64 before = peakRssKiB();
        QVERIFY(before > 0);
        const Outcome outcome = download(m_server.baseUrl() + "/large/installer", m_key.publicKeyHex());
        const qint64 after = peakRssKiB();

        QCOMPARE(outcome.failures.size(), 0);
        QCOMPARE(outcome.available.size(), 1);
        const QString path = outcome.available.first();
        QCOMPARE(QFileInfo(path).size(), kLargeSize);
        QCOMPARE(SignatureVerifier::fileDigest(path), m_largeDigest);
        // The body is 50 MiB; holding it whole anywhere would raise the peak by at least that much.
        qInfo("peak resident memory grew by %lld KiB during a %lld KiB download", after - before,
              kLargeSize / 1024);
        QVERIFY2(after - before < 16 * 1024, qPrintable(QString::number(after - before)));
    }

    void announcesVerifiedInstaller()
    {
        LogCapture log;
        const Outcome first = download(m_server.baseUrl() + "/ok/installer", m_key.publicKeyHex());
        const Outcome second = download(m_server.baseUrl() + "/ok/installer", m_key.publicKeyHex());
        QCOMPARE(first.failures.size() + second.failures.size(), 0);
        QCOMPARE(first.available.size(), 1);
        QCOMPARE(second.available.size(), 1);

        // Two fresh folders under the temporary folder, named as QTemporaryDir names them; both stay.
        const QString path = first.available.first();
        QVERIFY(path != second.available.first());
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("installer"));
        QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).absolutePath(), m_tempRoot);
        QVERIFY(QFileInfo(path).dir().dirName().startsWith(QCoreApplication::applicationName() + "-"));
        QCOMPARE(downloadFolders().size(), 2);
        QCOMPARE(readFile(path), m_installer);
        QCOMPARE(readFile(second.available.first()), m_installer);
        QVERIFY(log.contains("INFO: InstallerRequest::on_signatureFinished - installer signature verified: " +
                             path));

        // The installer and its signature, plain GETs without credentials.
        const auto requests = m_server.requests();
        QCOMPARE(requests.size(), 4);
        QCOMPARE(requests.at(0).path, QStringLiteral("/ok/installer"));
        QCOMPARE(requests.at(1).path, QStringLiteral("/ok/installer.sig"));
        QVERIFY(!requests.at(0).headers.contains("x-dv-password"));
    }

    void failedDownloadIsNeverAnnounced_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("errorLine");
        QTest::addColumn<int>("networkError");

        const QString download =
            "ERROR: InstallerRequest::on_httpDownloadFinished - download failed, network error ";
        const QString fetch = "ERROR: InstallerRequest::on_signatureFinished - could not fetch the installer "
                              "signature, network error ";
        const QString rejected =
            "ERROR: InstallerRequest::on_signatureFinished - installer signature rejected: ";
        QTest::newRow("error status")
            << "missing" << download + "203, HTTP status 404" << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("redirect not followed")
            << "moved" << download + "0, HTTP status 302" << int(QNetworkReply::NoError);
        QTest::newRow("broken off") << "broken" << download << -1;
        QTest::newRow("signature missing")
            << "nosig" << fetch + "203, HTTP status 404" << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("signature missing, long error page") << "errorpage" << fetch << -1;
        QTest::newRow("signature of other bytes")
            << "badsig" << rejected + "the signature does not match" << int(QNetworkReply::NoError);
        QTest::newRow("signature of another key")
            << "otherkey" << rejected + "the signature does not match" << int(QNetworkReply::NoError);
        QTest::newRow("signature too long")
            << "longsig" << rejected + "the signature is not 64 bytes long" << int(QNetworkReply::NoError);
        QTest::newRow("signature too short")
            << "shortsig" << rejected + "the signature is not 64 bytes long" << int(QNetworkReply::NoError);
    }

    void failedDownloadIsNeverAnnounced()
    {
        QFETCH(QString, route);
        QFETCH(QString, errorLine);
        QFETCH(int, networkError);
        LogCapture log;
        const Outcome outcome =
            download(m_server.baseUrl() + "/" + route + "/installer", m_key.publicKeyHex());
        QVERIFY(outcome.sent);
        QCOMPARE(outcome.available.size(), 0);
        QCOMPARE(outcome.failures.size(), 1);
        if (networkError >= 0)
            QCOMPARE(int(outcome.failures.first()), networkError);
        else
            QVERIFY(outcome.failures.first() != QNetworkReply::NoError);
        QVERIFY2(log.entries().filter(QRegularExpression("^ERROR")).size() == 1,
                 qPrintable(log.entries().join('\n')));
        QVERIFY2(log.entries().filter(QRegularExpression("^ERROR")).first().startsWith(errorLine),
                 qPrintable(log.entries().join('\n')));
        // The partial or unverified installer is gone, and so is its folder.
        QCOMPARE(downloadFolders(), QStringList());
    }

    void refusedBeforeDownloading_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("errorLine");

        const QString notHttps =
            "ERROR: InstallerRequest::sendHttpRequest - refusing a download URL that is not https: ";
        const QString http = QString("http://127.0.0.1:%1/ok/installer").arg(m_server.port());
        QTest::newRow("http") << http << m_key.publicKeyHex() << notHttps + http;
        QTest::newRow("file") << "file:///bin/sh" << m_key.publicKeyHex() << notHttps + "file:///bin/sh";
        QTest::newRow("empty url") << "" << m_key.publicKeyHex() << notHttps;
        QTest::newRow("no key")
            << m_server.baseUrl() + "/ok/installer" << QByteArray()
            << "ERROR: InstallerRequest::sendHttpRequest - no update public key configured, "
               "installers cannot be verified";
    }

    void refusedBeforeDownloading()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, key);
        QFETCH(QString, errorLine);
        LogCapture log;
        const Outcome outcome = download(url, key);
        QVERIFY(!outcome.sent);
        QCOMPARE(outcome.available.size() + outcome.failures.size(), 0);
        QCOMPARE(log.entries(), QStringList{errorLine});
        QCOMPARE(m_server.requests().size(), 0);
        QCOMPARE(downloadFolders(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestInstallerRequest)
#include "tst_installerrequest.moc"
