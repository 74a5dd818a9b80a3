/*
 * Checks which proxy a backend call takes under different environment variables. Each row sets its
 * variables, sends one GET to a local HTTPS backend and compares the request lines recorded by a
 * loopback proxy: a single CONNECT if the call should be tunnelled, otherwise nothing. The call
 * has to succeed in both cases, so the proxy must really relay bytes. The environment belongs to
 * the whole process, so the variables are removed again after each row.
 */
#include "PlannedBackend.h"
#include "backend/Request.h"
#include "net/BackendConfig.h"

#include <QtNetwork>
#include <QtTest>

namespace {
// A variable that a row sets but this list lacks would carry over into the rows after it.
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                       "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// An HTTP proxy on loopback that records the request line of every connection made to it and
// tunnels CONNECT requests to their target; anything else is answered with 502.
class RecordingProxy : public QObject
{
public:
    RecordingProxy()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = m_server.nextPendingConnection()) {
                in->setParent(this);
                connect(in, &QTcpSocket::readyRead, this, [this, in] { onRead(in); });
            }
        });
        // Without a port argument the system picks a free one, which url() reads back.
        m_server.listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    const QStringList& requestLines() const { return m_lines; }

private:
    void onRead(QTcpSocket* in)
    {
        // This slot stays connected after the head was read. Reading on here would take bytes
        // meant for the relay; until the target is connected they wait in the socket's own buffer.
        if (in->property("tunnel").toBool())
            return;
        // The head may arrive in pieces, so the bytes are gathered per socket until the blank line
        // is there.
        QByteArray& head = m_heads[in];
        head += in->readAll();
        const int end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray line = head.left(head.indexOf("\r\n"));
        m_lines.append(QString::fromLatin1(line));
        const QList<QByteArray> words = line.split(' ');
        if (words.value(0) != "CONNECT") {
            in->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            in->disconnectFromHost();
            return;
        }
        // Bytes behind the blank line already belong to the tunnel and are kept for the target.
        const QByteArray rest = head.mid(end + 4);
        in->setProperty("tunnel", true);
        auto* out = new QTcpSocket(in);
        const QList<QByteArray> target = words.value(1).split(':');
        connect(out, &QTcpSocket::connected, in, [in, out, rest] {
            in->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // First what came with the head, then what arrived while connecting; any other order
            // would garble the stream.
            out->write(rest + in->readAll());
            connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
        });
        connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        connect(in, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
        out->connectToHost(QString::fromLatin1(target.value(0)), quint16(target.value(1).toUInt()));
    }

    QTcpServer m_server;
    QStringList m_lines;
    QHash<QTcpSocket*, QByteArray> m_heads;
};
} // namespace

// Backend calls take their proxy from the environment as curl reads it: https_proxy (or
// HTTPS_PROXY) for the https backend, not http_proxy, and no proxy for hosts that no_proxy names.
class TestProxies : public QObject
{
    Q_OBJECT
    PlannedBackend m_backend;

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QNetworkReply::NetworkError>();
        QVERIFY(m_backend.start());
        qputenv("DRAVIK_BACKEND_URL", m_backend.server().baseUrl().toUtf8());
        qputenv("DRAVIK_BACKEND_CA", m_backend.server().caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
    }

    void cleanup()
    {
        for (const char* name : kProxyVariables)
            qunsetenv(name);
    }

    void environment_data()
    {
        QTest::addColumn<QStringList>("variables"); // name=value, "PROXY" stands for the proxy's URL
        QTest::addColumn<bool>("tunnelled");

        QTest::newRow("https_proxy") << QStringList{"https_proxy=PROXY"} << true;
        QTest::newRow("HTTPS_PROXY") << QStringList{"HTTPS_PROXY=PROXY"} << true;
        QTest::newRow("http_proxy only, not for https") << QStringList{"http_proxy=PROXY"} << false;
        // The backend's host is the second entry, so the whole list has to be searched.
        QTest::newRow("no_proxy names the host")
            << QStringList{"https_proxy=PROXY", "no_proxy=example.org,127.0.0.1"} << false;
        QTest::newRow("no_proxy names another host")
            << QStringList{"https_proxy=PROXY", "no_proxy=example.org"} << true;
        QTest::newRow("no_proxy *") << QStringList{"https_proxy=PROXY", "no_proxy=*"} << false;
        QTest::newRow("none") << QStringList() << false;
    }

    void environment()
    {
        QFETCH(QStringList, variables);
        QFETCH(bool, tunnelled);
        RecordingProxy proxy;
        for (const QString& variable : variables) {
            // Everything after the first "=" is the value; "no_proxy=*" has no PROXY in it and
            // passes unchanged.
            const QString value = variable.section('=', 1).replace("PROXY", proxy.url());
            qputenv(variable.section('=', 0, 0).toLatin1(), value.toUtf8());
        }
        m_backend.reset();
        Request request(HttpMethod::Get, "status");
        QSignalSpy succeeded(&request, &Request::sig_RequestSucceeded);
        QSignalSpy failed(&request, &Request::sig_RequestFailed);
        request.send();
        // Waiting for either ending lets a failed call report its reason instead of a bare
        // time-out.
        QTRY_COMPARE(succeeded.count() + failed.count(), 1);
        QVERIFY2(succeeded.count() == 1, qPrintable(request.failureReason()));
        QCOMPARE(m_backend.requests().size(), 1);
        const QString target = QStringLiteral("127.0.0.1:%1").arg(m_backend.server().port());
        // Comparing the whole list also catches a second connection or a plain GET sent to the
        // proxy.
        QCOMPARE(proxy.requestLines(),
                 tunnelled ? QStringList{"CONNECT " + target + " HTTP/1.1"} : QStringList());
    }
};

QTEST_GUILESS_MAIN(TestProxies)
#include "tst_proxies.moc"
