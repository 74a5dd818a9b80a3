/*
 * Runs InstallerRequest against an HTTPS server in the same process and checks which downloads it
 * announces, which it gives up and which it refuses to start. initTestCase registers one route per
 * case, each with its own flaw in the manifest, the signature or the body, and starts the server
 * once all are in place. The tests then go through download(), which sends one request, waits for
 * its signal and returns what was announced or failed. They share the server's request log and the
 * temporary folder, which cleanup() empties after each test and row. The memory test has to stay
 * the first test, because the peak it measures never falls.
 */
#include "LogCapture.h"
#include "TestHttpsServer.h"
#include "UpdateSigningKey.h"
#include "backend/Update.h"
#include "net/BackendConfig.h"
#include "update/InstallerRequest.h"
#include "update/SignatureVerifier.h"
#include "update/UpdateManifest.h"

#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// kLargeSize is exactly 800 times kChunk, so the loop that writes the reference file in whole
// chunks ends at the right size. A size that is no multiple would make the file longer than the
// served body.
const qint64 kChunk = 64 * 1024;
const qint64 kLargeSize = 50 * 1024 * 1024;

// The large body, produced and checked chunk by chunk, never whole: byte n is (n * 7919) % 251.
QByteArray largeChunk(qint64 offset, qint64 size)
{
    // The values repeat every 251 bytes, so one stored piece serves any offset. The 251 extra
    // bytes let a full chunk start at any of the positions 0 to 250. Chunk 1 starts at offset
    // 65536, and 65536 % 251 is 25, so it is the pattern from byte 25 on.
    static const QByteArray pattern = [] {
        QByteArray p(static_cast<int>(kChunk + 251), Qt::Uninitialized);
        for (int i = 0; i < p.size(); ++i)
            p[i] = static_cast<char>((i * 7919) % 251);
        return p;
    }();
    // Callers ask for kChunk bytes at most; mid() would silently return less once the pattern runs
    // out.
    return pattern.mid(static_cast<int>(offset % 251), static_cast<int>(size));
}

// Peak resident memory of this process so far, in KiB.
qint64 peakRssKiB()
{
    // VmHWM is a high-water mark: the kernel raises it and does not lower it when memory is freed.
    // Two readings therefore show whether anything in between went above the earlier peak, not how
    // much is in use now.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The line has the form "VmHWM:   12345 kB": six characters of label are cut, the padding
        // is trimmed, and the first word is the number.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A file that cannot be opened gives a marker text instead of an empty array, so it cannot pass
// for an empty file in a comparison.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void serveBytes(httplib::SSLServer& server, const std::string& path, const QByteArray& body, int status = 200)
{
    // The handler runs later on a server thread, so it captures its own copy of the bytes; callers
    // may pass temporaries.
    const std::string copy = body.toStdString();
    server.Get(path, [copy, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(copy, "application/octet-stream");
    });
}

// Builds the manifest from whatever values the caller gives, true or not; the cases below use this
// to sign a wrong size or digest.
QByteArray manifestOf(const QString& version, qint64 size, const QByteArray& digest)
{
    UpdateManifest manifest;
    manifest.setVersion(version);
    manifest.setSize(size);
    manifest.setSha512(digest);
    return manifest.toText();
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
    // 27 bytes repeated 40 times make 1080 bytes, the size that the true manifests name.
    const QByteArray m_installer = QByteArray("#!/bin/sh\necho new version\n").repeated(40);
    // These three are filled at the end of initTestCase, from the reference file. The handlers for
    // /large read the first two when a request arrives, so they must be set before the server
    // starts.
    QByteArray m_largeManifest;
    QByteArray m_largeSignature;
    QByteArray m_largeDigest;
    // Written by the test thread and read by the server's threads while they hold a stalled reply
    // open, hence atomic.
    std::atomic<bool> m_releaseStalled{false};

    QStringList downloadFolders() const
    {
        return QDir(m_tempRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // When sent is false the request was refused at once and both lists stay empty. Otherwise one
    // entry in one of the lists is the expected end; two empty lists mean that the wait timed out.
    struct Outcome
    {
        bool sent = false;
        QList<QString> available;
        QList<QNetworkReply::NetworkError> failures;
    };

    // The update and the request live only as long as this call, so a path in the outcome is used
    // after its request is gone. A stallLimitMs of 0 leaves the request's own limit in force.
    Outcome download(const QString& url, const QByteArray& key, const QString& version = "0.0.15",
                     int stallLimitMs = 0)
    {
        Update update;
        update.setDownloadUrl(url);
        update.setLatestClientVersion(version);
        InstallerRequest request(&update, key);
        if (stallLimitMs > 0)
            request.setStallLimitMs(stallLimitMs);
        // The spies are connected before sending, so that a signal emitted during
        // sendHttpRequest() is counted too.
        QSignalSpy available(&request, &InstallerRequest::sig_installerAvailable);
        QSignalSpy failed(&request, &InstallerRequest::sig_RequestFailed);
        Outcome outcome;
        outcome.sent = request.sendHttpRequest();
        // The macro contains a plain return for its failure case, which does not compile in a
        // function that returns an Outcome; the lambda gives it a void function to leave. After a
        // timeout the test is marked as failed, but this function still goes on and returns.
        if (outcome.sent)
            [&] { QTRY_VERIFY_WITH_TIMEOUT(available.count() + failed.count() > 0, 60000); }();
        for (const auto& args : available)
            outcome.available.append(args.at(0).toString());
        for (const auto& args : failed)
            outcome.failures.append(args.at(0).value<QNetworkReply::NetworkError>());
        return outcome;
    }

    // Serves a manifest text and its signature by `key` under /<route>/installer.manifest(.sig).
    void serveManifest(const std::string& route, const QByteArray& manifest, const UpdateSigningKey& key)
    {
        // The signature covers exactly the bytes served, so a case set up here gets past the
        // signature check if the client holds the matching key. The later checks then decide.
        const QByteArray signature = key.sign(manifest);
        QCOMPARE(signature.size(), 64);
        serveBytes(m_server.server(), "/" + route + "/installer.manifest", manifest);
        serveBytes(m_server.server(), "/" + route + "/installer.manifest.sig", signature);
    }

    // A chunked body of `total` bytes (endless when negative) that breaks off after `breakAt` bytes
    // or, with `stall`, stops sending there until the test ends.
    void serveChunked(const std::string& path, qint64 total, qint64 breakAt = -1, bool stall = false)
    {
        m_server.server().Get(path,
                              [this, total, breakAt, stall](const httplib::Request&, httplib::Response& res) {
                                  // A chunked reply carries no Content-Length, so the client
                                  // learns the size only by counting. The server calls the
                                  // provider again and again, with the number of body bytes sent
                                  // so far as the offset.
                                  res.set_chunked_content_provider(
                                      "application/octet-stream",
                                      [this, total, breakAt, stall](size_t offset, httplib::DataSink& sink) {
                                          // The offset moves in steps of kChunk, so a break takes
                                          // effect at the first chunk boundary at or after
                                          // breakAt. With breakAt 0 not a single body byte is
                                          // sent.
                                          if (breakAt >= 0 && qint64(offset) >= breakAt) {
                                              // Without stall the loop body never runs and the
                                              // connection breaks at once. With it the thread
                                              // waits in steps of 20 ms, for about 20 s at most,
                                              // far longer than the 500 ms stall limit of the
                                              // tests.
                                              for (int i = 0; stall && i < 1000 && !m_releaseStalled; ++i)
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              return false; // the connection breaks off
                                          }
                                          // A negative total makes every call look as if a full
                                          // chunk were left, so the body never ends by itself.
                                          const qint64 left = total < 0 ? kChunk : total - qint64(offset);
                                          if (left <= 0) {
                                              // done() sends the closing chunk that marks the body
                                              // as complete; returning false instead would look
                                              // like a broken connection to the client.
                                              sink.done();
                                              return true;
                                          }
                                          const QByteArray c = largeChunk(offset, qMin(kChunk, left));
                                          return sink.write(c.constData(), c.size());
                                      });
                              });
    }

private slots:
    // The order matters: TMPDIR is set before anything asks for the temporary folder, routes are
    // registered before the server starts, and the CA file is named once the server is up.
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QVERIFY(m_otherKey.isValid());
        QDir(m_work.path()).mkpath("tmp");
        m_tempRoot = m_work.filePath("tmp");
        qputenv("TMPDIR", m_tempRoot.toLocal8Bit());
        // Checks that Qt follows TMPDIR; otherwise downloads would land elsewhere and the checks
        // for leftover folders would pass without looking at them.
        QCOMPARE(QDir::tempPath(), m_tempRoot);

        auto& server = m_server.server();
        const QByteArray digest = QCryptographicHash::hash(m_installer, QCryptographicHash::Sha512);
        const QByteArray manifest = manifestOf("0.0.15", m_installer.size(), digest);
        QVERIFY(m_key.serve(server, "/ok/installer", m_installer, "0.0.15"));
        QVERIFY(m_key.serve(server, "/v16/installer", m_installer, "0.0.16"));

        // Only the installer is registered here, so the request for its manifest gets a 404.
        serveBytes(server, "/nomanifest/installer", m_installer);
        // The true manifest is 170 bytes long, so this reply declares 100170 bytes. Its beginning
        // is valid; the length alone must end the fetch.
        serveBytes(server, "/longmanifest/installer.manifest", manifest + QByteArray(100000, '#'));
        serveBytes(server, "/nosig/installer", m_installer);
        serveBytes(server, "/nosig/installer.manifest", manifest);
        serveBytes(server, "/errorpage/installer.manifest", manifest);
        serveBytes(server, "/errorpage/installer.manifest.sig", QByteArray(100000, 'x'), 404);
        serveBytes(server, "/badsig/installer.manifest", manifest);
        // A real 64-byte signature by the right key, but over a manifest that names size 1.
        // Neither its length nor its key gives it away, only the comparison with the served text.
        serveBytes(server, "/badsig/installer.manifest.sig", m_key.sign(manifestOf("0.0.15", 1, digest)));
        serveManifest("otherkey", manifest, m_otherKey);
        serveBytes(server, "/longsig/installer.manifest", manifest);
        // 64 times 4096 gives 262144 bytes that begin with a valid signature, so a client that
        // checked just the first 64 bytes would accept it.
        serveBytes(server, "/longsig/installer.manifest.sig", m_key.sign(manifest).repeated(4096));
        serveBytes(server, "/shortsig/installer.manifest", manifest);
        serveBytes(server, "/shortsig/installer.manifest.sig", m_key.sign(manifest).left(63));
        // The text is changed before it is signed, so the signature holds and the parser has to
        // reject the format.
        serveManifest("malformed", QByteArray(manifest).replace("format 1", "format 2"), m_key);
        // The manifest promises 1090 bytes with the digest of the 1080 that are served, so the
        // size is the only thing that does not fit.
        serveManifest("shorter", manifestOf("0.0.15", m_installer.size() + 10, digest), m_key);
        serveBytes(server, "/shorter/installer", m_installer);
        // Here the size is right and the digest is 64 bytes of value 1, so the check gets as far
        // as comparing digests.
        serveManifest("wrongdigest", manifestOf("0.0.15", m_installer.size(), QByteArray(64, '\1')), m_key);
        serveBytes(server, "/wrongdigest/installer", m_installer);
        serveManifest("missing", manifest, m_key);
        serveBytes(server, "/missing/installer", "<html>no such installer</html>", 404);
        serveManifest("moved", manifest, m_key);
        // The redirect leads to the very installer that the manifest describes. A client that
        // followed it would succeed, and the row would fail.
        server.Get("/moved/installer", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/ok/installer");
        });
        serveManifest("broken", manifestOf("0.0.15", 2 * 1024 * 1024, digest), m_key);
        serveChunked("/broken/installer", 2 * 1024 * 1024, 1024 * 1024);
        // The signed size is 16 chunks, so the 17th is the first that passes it.
        serveManifest("endless", manifestOf("0.0.15", 1024 * 1024, digest), m_key);
        serveChunked("/endless/installer", -1);
        serveManifest("stalled", manifestOf("0.0.15", 1024 * 1024, digest), m_key);
        serveChunked("/stalled/installer", 1024 * 1024, 3 * kChunk, true);
        // The manifest itself stalls before its first body byte, which shows that the stall limit
        // covers this stage as well as the installer.
        serveChunked("/stalledmanifest/installer.manifest", 1024 * 1024, 0, true);
        serveManifest("declared", manifestOf("0.0.15", 1000, digest), m_key);
        server.Get("/declared/installer", [](const httplib::Request&, httplib::Response& res) {
            // Unlike the chunked routes this one sends a Content-Length, 1073741824, so the excess
            // over the signed 1000 bytes is known from the headers.
            res.set_content_provider(qint64(1) << 30, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         const QByteArray c = largeChunk(offset, kChunk);
                                         return sink.write(c.constData(), c.size());
                                     });
        });
        serveChunked("/large/installer", kLargeSize);
        server.Get("/large/installer.manifest", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_largeManifest.toStdString(), "text/plain");
        });
        server.Get("/large/installer.manifest.sig", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_largeSignature.toStdString(), "application/octet-stream");
        });

        // The large body's reference copy, written chunk by chunk, its manifest signed, then dropped.
        {
            const QString reference = m_work.filePath("large.ref");
            QFile f(reference);
            QVERIFY(f.open(QIODevice::WriteOnly));
            for (qint64 offset = 0; offset < kLargeSize; offset += kChunk)
                f.write(largeChunk(offset, kChunk));
            // Closing writes out what is still buffered; the manifest and the digest are then
            // computed from the file by its path.
            f.close();
            m_largeManifest = m_key.manifest(reference, "0.0.15");
            m_largeSignature = m_key.sign(m_largeManifest);
            m_largeDigest = SignatureVerifier::fileDigest(reference);
            QFile::remove(reference);
        }

        QVERIFY(m_server.start());
        qputenv("DRAVIK_BACKEND_CA", m_server.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
    }

    // Lets a provider that still holds a stalled reply leave at its next 20 ms step instead of
    // waiting out its full time.
    void cleanupTestCase() { m_releaseStalled = true; }

    void cleanup()
    {
        // The folder is created anew because TMPDIR keeps pointing at it. Clearing the requests
        // lets each test count from zero, as the comparisons with 6 and 0 requests need.
        QDir(m_tempRoot).removeRecursively();
        QDir().mkpath(m_tempRoot);
        m_server.clearRequests();
    }

    // Runs first, while the peak resident memory still reflects this process's set-up only.
    void streamsLargeBodyToDisk()
    {
        // Warm up TLS and the network stack so that the measurement sees the body alone.
        QCOMPARE(download(m_server.baseUrl() + "/ok/installer", m_key.publicKeyHex()).available.size(), 1);
        // Called by hand to drop the warm-up's folder and requests; QtTest calls it only after the
        // whole test.
        cleanup();

        const qint64 before = peakRssKiB();
        QVERIFY(before > 0);
        const Outcome outcome = download(m_server.baseUrl() + "/large/installer", m_key.publicKeyHex());
        // Read before the file is checked, so that computing the digest does not count. Server and
        // client share this process, so the server's side of the transfer counts as well, which is
        // why largeChunk() builds the body piece by piece.
        const qint64 after = peakRssKiB();

        QCOMPARE(outcome.failures.size(), 0);
        QCOMPARE(outcome.available.size(), 1);
        const QString path = outcome.available.first();
        QCOMPARE(QFileInfo(path).size(), kLargeSize);
        QCOMPARE(SignatureVerifier::fileDigest(path), m_largeDigest);
        // The body is 50 MiB; holding it whole anywhere would raise the peak by at least that much.
        qInfo("peak resident memory grew by %lld KiB during a %lld KiB download", after - before,
              kLargeSize / 1024);
        // The limit is 16384 KiB against the 51200 KiB of the body: room for buffers, but not for
        // a whole copy.
        QVERIFY2(after - before < 16 * 1024, qPrintable(QString::number(after - before)));
    }

    void announcesVerifiedInstaller()
    {
        LogCapture log;
        // The same URL is fetched twice to show that the second download neither reuses nor
        // replaces the first one's folder.
        const Outcome first = download(m_server.baseUrl() + "/ok/installer", m_key.publicKeyHex());
        const Outcome second = download(m_server.baseUrl() + "/ok/installer", m_key.publicKeyHex());
        QCOMPARE(first.failures.size() + second.failures.size(), 0);
        QCOMPARE(first.available.size(), 1);
        QCOMPARE(second.available.size(), 1);

        // Two fresh folders under the temporary folder, named as QTemporaryDir names them; both stay.
        const QString path = first.available.first();
        QVERIFY(path != second.available.first());
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("installer"));
        // The path is <temporary folder>/<download folder>/installer, so going up twice must lead
        // to the temporary folder.
        QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).absolutePath(), m_tempRoot);
        QVERIFY(QFileInfo(path).dir().dirName().startsWith(QCoreApplication::applicationName() + "-"));
        QCOMPARE(downloadFolders().size(), 2);
        QCOMPARE(readFile(path), m_installer);
        QCOMPARE(readFile(second.available.first()), m_installer);
        QVERIFY(
            log.contains("INFO: InstallerRequest::on_httpDownloadFinished - installer verified: " + path));

        // The manifest, its signature, then the installer: plain GETs without credentials.
        const auto requests = m_server.requests();
        // Three requests per download. The first download has ended before the second begins, so
        // entries 0 to 2 belong to the first.
        QCOMPARE(requests.size(), 6);
        QCOMPARE(requests.at(0).path, QStringLiteral("/ok/installer.manifest"));
        QCOMPARE(requests.at(1).path, QStringLiteral("/ok/installer.manifest.sig"));
        QCOMPARE(requests.at(2).path, QStringLiteral("/ok/installer"));
        QVERIFY(!requests.at(2).headers.contains("x-dv-password"));
    }

    void failedDownloadIsNeverAnnounced_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("errorLine");
        QTest::addColumn<int>("networkError"); // -1: any error

        // The number in these lines is the value of QNetworkReply::NetworkError: 203 is
        // ContentNotFoundError, 5 is OperationCanceledError and 0 is NoError. Where a row gives
        // only this beginning, the rest of the line is not compared.
        const QString download =
            "ERROR: InstallerRequest::on_httpDownloadFinished - download failed, network error ";
        const QString noManifest = "ERROR: InstallerRequest::on_manifestFinished - could not fetch the "
                                   "update manifest, network error ";
        const QString noSignature = "ERROR: InstallerRequest::on_signatureFinished - could not fetch the "
                                    "manifest signature, network error ";
        const QString rejected =
            "ERROR: InstallerRequest::on_signatureFinished - manifest signature rejected: ";
        const QString finished = "ERROR: InstallerRequest::on_httpDownloadFinished - ";
        // A failure signal can carry NoError: the transfer went well and the content was rejected.
        // OperationCanceledError stands in the rows where the request itself ended the transfer,
        // for its size or for a stall.
        const int none = QNetworkReply::NoError;
        const int canceled = QNetworkReply::OperationCanceledError;
        const QString size = QString::number(m_installer.size());

        QTest::newRow("manifest missing") << "nomanifest" << noManifest + "203, HTTP status 404"
                                          << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("manifest too long")
            << "longmanifest"
            << noManifest + "5, HTTP status 200, the reply declares 100170 bytes, over the limit of 1024"
            << canceled;
        QTest::newRow("signature missing")
            << "nosig" << noSignature + "203, HTTP status 404" << int(QNetworkReply::ContentNotFoundError);
        // This error page is also far longer than a signature, so the row accepts any network
        // error and compares only the start of the line.
        QTest::newRow("signature missing, long error page") << "errorpage" << noSignature << -1;
        QTest::newRow("signature of another manifest")
            << "badsig" << rejected + "the signature does not match" << none;
        QTest::newRow("signature of another key")
            << "otherkey" << rejected + "the signature does not match" << none;
        QTest::newRow("signature too long")
            << "longsig" << rejected + "the signature is not 64 bytes long" << none;
        QTest::newRow("signature too short")
            << "shortsig" << rejected + "the signature is not 64 bytes long" << none;
        QTest::newRow("signed manifest of another format")
            << "malformed"
            << "ERROR: InstallerRequest::on_signatureFinished - malformed update manifest: not format 1"
            << none;
        // This manifest is correctly signed and describes its installer; it is rejected only
        // because its version differs from the offered one.
        QTest::newRow("manifest of another version") << "v16"
                                                     << "ERROR: InstallerRequest::on_signatureFinished - the "
                                                        "manifest names version \"0.0.16\", the offer "
                                                        "\"0.0.15\""
                                                     << none;
        QTest::newRow("error status")
            << "missing" << download + "203, HTTP status 404" << int(QNetworkReply::ContentNotFoundError);
        // Qt reports a redirect that it does not follow as NoError, so only the HTTP status tells
        // this reply from a good one.
        QTest::newRow("redirect not followed") << "moved" << download + "0, HTTP status 302" << none;
        QTest::newRow("broken off") << "broken" << download << -1;
        QTest::newRow("shorter than signed")
            << "shorter"
            << finished + "the installer is " + size + " bytes, its signed size is " +
                   QString::number(m_installer.size() + 10)
            << none;
        QTest::newRow("other digest")
            << "wrongdigest" << finished + "the installer's SHA-512 digest differs from its manifest" << none;
        // No size is declared here, so the limit is noticed while reading; the next row is noticed
        // from the headers, which is why the two log from different methods.
        QTest::newRow("endless body") << "endless"
                                      << "ERROR: InstallerRequest::on_httpReadyRead - the installer passes "
                                         "its signed size of 1048576 bytes"
                                      << canceled;
        QTest::newRow("declares more than signed")
            << "declared"
            << "ERROR: InstallerRequest::on_metaDataChanged - the installer declares 1073741824 bytes, its "
               "signed size is 1000"
            << canceled;
        QTest::newRow("installer stalls")
            << "stalled"
            << "ERROR: InstallerRequest::on_stalled - nothing received for 500 ms, download abandoned"
            << canceled;
        QTest::newRow("manifest stalls")
            << "stalledmanifest"
            << "ERROR: InstallerRequest::on_stalled - nothing received for 500 ms, download abandoned"
            << canceled;
    }

    void failedDownloadIsNeverAnnounced()
    {
        QFETCH(QString, route);
        QFETCH(QString, errorLine);
        QFETCH(int, networkError);
        LogCapture log;
        // Every row runs with the 500 ms stall limit, the number that the two stall rows expect in
        // their log line.
        const Outcome outcome =
            download(m_server.baseUrl() + "/" + route + "/installer", m_key.publicKeyHex(), "0.0.15", 500);
        QVERIFY(outcome.sent);
        QCOMPARE(outcome.available.size(), 0);
        // Exactly one failure signal, even where the request aborts its own transfer and the reply
        // then finishes with an error as well.
        QCOMPARE(outcome.failures.size(), 1);
        if (networkError >= 0)
            QCOMPARE(int(outcome.failures.first()), networkError);
        else
            QVERIFY(outcome.failures.first() != QNetworkReply::NoError);
        // One failure gives one ERROR line: a second one from a later step would fail here even if
        // the first is as expected.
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
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("errorLine");

        const QString notHttps =
            "ERROR: InstallerRequest::sendHttpRequest - refusing a download URL that is not https: ";
        const QString ok = m_server.baseUrl() + "/ok/installer";
        // Same port and path as the valid URL, so only the scheme can be the reason for the
        // refusal.
        const QString http = QString("http://127.0.0.1:%1/ok/installer").arg(m_server.port());
        const QString notNewer =
            "ERROR: InstallerRequest::sendHttpRequest - refusing version \"%1\": not newer "
            "than the running version 0.0.14";
        // Each row spoils one of URL, key and version and leaves the other two valid, so the
        // expected line names the one check that must refuse.
        const QByteArray key = m_key.publicKeyHex();
        QTest::newRow("http") << http << key << "0.0.15" << notHttps + http;
        QTest::newRow("file") << "file:///bin/sh" << key << "0.0.15" << notHttps + "file:///bin/sh";
        QTest::newRow("empty url") << "" << key << "0.0.15" << notHttps;
        QTest::newRow("no key")
            << ok << QByteArray() << "0.0.15"
            << "ERROR: InstallerRequest::sendHttpRequest - no update public key configured, "
               "installers cannot be verified";
        QTest::newRow("same version") << ok << key << "0.0.14" << notNewer.arg("0.0.14");
        QTest::newRow("older version") << ok << key << "0.0.1" << notNewer.arg("0.0.1");
        // As numbers 9 is less than 14, but as text "0.0.9" sorts after "0.0.14"; a text
        // comparison would let this older version through.
        QTest::newRow("older by number, newer by text") << ok << key << "0.0.9" << notNewer.arg("0.0.9");
        // A text that is no version is refused with the same line as an old one.
        QTest::newRow("not a version") << ok << key << "latest" << notNewer.arg("latest");
    }

    void refusedBeforeDownloading()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, key);
        QFETCH(QString, version);
        QFETCH(QString, errorLine);
        LogCapture log;
        const Outcome outcome = download(url, key, version);
        QVERIFY(!outcome.sent);
        QCOMPARE(outcome.available.size() + outcome.failures.size(), 0);
        // The whole log is compared, not just its beginning: one line and nothing else. For the
        // empty URL that line ends right after the colon and space.
        QCOMPARE(log.entries(), QStringList{errorLine});
        QCOMPARE(m_server.requests().size(), 0);
        QCOMPARE(downloadFolders(), QStringList());
    }

    // Download folders that no updater took: those older than a day go at the next start, a fresh
    // one (a download under way) and folders of other programs stay.
    void leftoversOlderThanADayGo()
    {
        const QString app = QCoreApplication::applicationName();
        const QString old = m_tempRoot + "/" + app + "-oldone";
        const QString fresh = m_tempRoot + "/" + app + "-newone";
        const QString foreign = m_tempRoot + "/other-oldone";
        // The files are created before the folders are dated back, because creating an entry in a
        // folder sets the folder's modification time to now.
        for (const QString& folder : {old, fresh, foreign}) {
            QVERIFY(QDir().mkpath(folder));
            QFile file(folder + "/installer");
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Only the folders' own times go back two days, not those of the files inside. The foreign
        // folder is just as old as the removed one, so its name alone must keep it.
        for (const QString& folder : {old, foreign}) {
            QProcess touch;
            touch.start("touch", {"-d", now.addDays(-2).toString(Qt::ISODate), folder});
            QVERIFY(touch.waitForFinished() && touch.exitCode() == 0);
        }
        // Gets the same moment that the two days were counted from, so the ages do not depend on
        // how long the set-up took.
        InstallerRequest::removeLeftovers(now);
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(fresh + "/installer"));
        QVERIFY(QFileInfo::exists(foreign + "/installer"));
        QDir(fresh).removeRecursively();
        QDir(foreign).removeRecursively();
    }
};

// Creates a QCoreApplication without a GUI. The network and the waiting need its event loop, and
// its application name, by default that of the executable, is what the download folders' names
// begin with.
QTEST_GUILESS_MAIN(TestInstallerRequest)
#include "tst_installerrequest.moc"
