#include "ProductRig.h"

#include <QJsonDocument>
#include <QtTest>

// The daemon's polls against the development backend keep their connection: the backend counts the
// TLS handshakes that it completed.
class TestPollReuse : public QObject
{
    Q_OBJECT

    static QJsonObject tlsCount(ProductRig& rig)
    {
        QByteArray body;
        if (rig.admin("GET", "/admin/tls", {}, &body) != 200)
            return {};
        return QJsonDocument::fromJson(body).object();
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!ProductRig::enterPrivateNetwork(error))
            QSKIP(qPrintable(error));
    }

    void pollsShareOneConnection()
    {
        ProductRig rig;
        QVERIFY(rig.startBackend());
        QCOMPARE(tlsCount(rig).value("handshakes").toInt(-1), 0);
        QString error;
        QVERIFY2(rig.startSignedInSession(error), qPrintable(error));
        QCOMPARE(rig.waitForRequests("/api/v1/status", 8, 20000).size(), 8);
        QVERIFY(rig.requests("/api/v1/client_version").size() >= 2);

        // The status and updates polls go through one kept-alive connection (two when they overlap),
        // not one handshake each.
        const QJsonObject tls = tlsCount(rig);
        const int handshakes = tls.value("handshakes").toInt(-1);
        QVERIFY2(handshakes >= 1 && handshakes <= 2, QJsonDocument(tls).toJson().constData());
    }
};

QTEST_GUILESS_MAIN(TestPollReuse)
#include "tst_pollreuse.moc"
