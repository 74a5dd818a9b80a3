#include "TestHttpsServer.h"
#include "net/BackendConfig.h"
#include "net/HttpTransfer.h"

#include <QtNetwork>
#include <QtTest>

#include <httplib.h>

// The development settings reach every HTTPS call of the process: a test CA named by
// DRAVIK_BACKEND_CA is trusted by a plain transfer, besides the system's store, and nothing else is.
class TestBackendConfig : public QObject
{
    Q_OBJECT
    int get(const QString& url)
    {
        HttpTransfer transfer("GET", QUrl(url));
        QSignalSpy done(&transfer, &HttpTransfer::finished);
        transfer.start();
        if (!done.wait(10000))
            return -2;
        return transfer.error() == QNetworkReply::NoError ? transfer.status() : -1;
    }

private slots:
    void baseUrl()
    {
        qunsetenv("DRAVIK_BACKEND_URL");
        QCOMPARE(backendBaseUrl(), QStringLiteral("https://") + QStringLiteral(DRAVIK_BACKEND_HOST));
        qputenv("DRAVIK_BACKEND_URL", "https://127.0.0.1:8443");
        QCOMPARE(backendBaseUrl(), QStringLiteral("https://127.0.0.1:8443"));
        qunsetenv("DRAVIK_BACKEND_URL");
    }

    void trustsTheConfiguredCaOnly()
    {
        TestHttpsServer trusted;
        trusted.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        QVERIFY(trusted.start());
        TestHttpsServer stranger(true);
        QVERIFY(stranger.start());

        QCOMPARE(get(trusted.baseUrl() + "/x"), -1); // before: the test CA is unknown
        qputenv("DRAVIK_BACKEND_CA", trusted.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
        QCOMPARE(get(trusted.baseUrl() + "/x"), 200);
        QCOMPARE(get(stranger.baseUrl() + "/x"), -1);
        QCOMPARE(trusted.requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestBackendConfig)
#include "tst_backendconfig.moc"
