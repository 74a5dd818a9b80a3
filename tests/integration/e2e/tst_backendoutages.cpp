#include "TestHttpsServer.h"
#include "backend/Request.h"
#include "net/BackendConfig.h"
#include "net/CurlMulti.h"
#include "net/HttpTransfer.h"

#include <QtNetwork>
#include <QtTest>

#include <httplib.h>

#include <sched.h>
#include <sys/mount.h>

namespace {
const char* const kLoopbackAddress = "127.0.0.1";
// The address that "no route" uses: nothing in the test's network namespace routes to it until the
// fault is removed by putting it on the loopback device.
const char* const kUnroutedAddress = "10.77.0.1";

bool run(const QString& program, const QStringList& arguments, QString* error = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (!ok && error)
        *error = program + " " + arguments.join(' ') + ": " +
                 QString::fromLocal8Bit(process.readAllStandardError());
    return ok;
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

// Between the client and the backend, listening on every address of the namespace on one port:
// forwards connections, refuses them (not listening), or accepts them and never answers.
class Relay : public QObject
{
public:
    enum class Mode
    {
        Forward,
        Refuse,
        Hang,
    };

    bool listen(quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Relay::accept, Qt::UniqueConnection);
        return m_server.listen(QHostAddress::AnyIPv4, port);
    }
    quint16 port() const { return m_port ? m_port : m_server.serverPort(); }
    void setMode(Mode mode, quint16 target = 0)
    {
        for (QTcpSocket* in : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly))
            in->abort();
        if (target)
            m_target = target;
        m_mode = mode;
        if (mode == Mode::Refuse && m_server.isListening()) {
            m_port = m_server.serverPort();
            m_server.close();
        } else if (mode != Mode::Refuse && !m_server.isListening()) {
            listen(m_port);
        }
    }
    int held() const { return findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly).size(); }

private:
    void accept()
    {
        while (QTcpSocket* in = m_server.nextPendingConnection()) {
            in->setParent(this);
            connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            if (m_mode == Mode::Hang) {
                connect(in, &QTcpSocket::readyRead, in, [in] { in->readAll(); });
                continue;
            }
            auto* out = new QTcpSocket(in);
            connect(in, &QTcpSocket::readyRead, out, [in, out] {
                if (out->state() == QAbstractSocket::ConnectedState)
                    out->write(in->readAll());
            });
            connect(out, &QTcpSocket::connected, in, [in, out] { out->write(in->readAll()); });
            connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            connect(out, &QAbstractSocket::errorOccurred, in, [in] { in->disconnectFromHost(); });
            out->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    QTcpServer m_server;
    Mode m_mode = Mode::Forward;
    quint16 m_target = 0;
    quint16 m_port = 0;
};

enum class Fault
{
    NoRoute,
    Unresolvable,
    Refused,
    NeverAnswered,
    WrongCertificate,
};
} // namespace

Q_DECLARE_METATYPE(Fault)

// The backend becomes unreachable in each way a network fails, while requests go out as the state
// poller sends them: each fails with its own reason, descriptors and transfers stay bounded, and
// polls succeed again once the fault is gone. The test runs in a network namespace and a mount
// namespace of its own (its own /etc/hosts, resolv.conf and nsswitch.conf): the machine's network
// and resolver are never touched. Needs root; skipped otherwise.
class TestBackendOutages : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    TestHttpsServer m_backend;
    TestHttpsServer m_impostor{true};
    Relay m_relay;
    QString m_hosts;

    bool listHost(const QString& name, const char* address)
    {
        QFile hosts(m_hosts);
        if (!hosts.open(QIODevice::Append))
            return false;
        hosts.write(QByteArray(address) + " " + name.toLatin1() + "\n");
        return true;
    }

    bool privateNamespaces(QString& error)
    {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            error = QStringLiteral("cannot create network and mount namespaces (needs root): ") +
                    qt_error_string(errno);
            return false;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = QStringLiteral("cannot make the mounts private: ") + qt_error_string(errno);
            return false;
        }
        // Names come from the hosts file only, and a DNS query has nowhere to go.
        const QList<QPair<QString, QByteArray>> files{
            {"/etc/hosts", QByteArray(kLoopbackAddress) + " localhost\n"},
            {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
            {"/etc/nsswitch.conf", "hosts: files dns\n"}};
        for (const auto& file : files) {
            const QString own = m_dir.filePath(QFileInfo(file.first).fileName());
            QFile f(own);
            if (!f.open(QIODevice::WriteOnly) || f.write(file.second) != file.second.size()) {
                error = QStringLiteral("cannot write ") + own;
                return false;
            }
            f.close();
            if (::mount(QFile::encodeName(own).constData(), QFile::encodeName(file.first).constData(),
                        nullptr, MS_BIND, nullptr) != 0) {
                error = QStringLiteral("cannot bind ") + own + QStringLiteral(": ") + qt_error_string(errno);
                return false;
            }
        }
        m_hosts = m_dir.filePath("hosts");
        return run("ip", {"link", "set", "lo", "up"}, &error);
    }

    // Sets up `fault` for the host name `host`; fixing it makes the backend reachable under that name.
    bool apply(Fault fault, const QString& host, bool fixed)
    {
        switch (fault) {
        case Fault::NoRoute:
            return fixed ? run("ip", {"address", "add", QString(kUnroutedAddress) + "/32", "dev", "lo"})
                         : listHost(host, kUnroutedAddress);
        case Fault::Unresolvable:
            return fixed ? listHost(host, kLoopbackAddress) : true;
        case Fault::Refused:
            m_relay.setMode(fixed ? Relay::Mode::Forward : Relay::Mode::Refuse);
            return fixed || listHost(host, kLoopbackAddress);
        case Fault::NeverAnswered:
            m_relay.setMode(fixed ? Relay::Mode::Forward : Relay::Mode::Hang);
            return fixed || listHost(host, kLoopbackAddress);
        case Fault::WrongCertificate:
            m_relay.setMode(Relay::Mode::Forward, quint16(fixed ? m_backend.port() : m_impostor.port()));
            return fixed || listHost(host, kLoopbackAddress);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QNetworkReply::NetworkError>();
        QString error;
        if (!privateNamespaces(error))
            QSKIP(qPrintable(error));
        const auto ok = [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        };
        m_backend.server().Get("/api/v1/status", ok);
        m_impostor.server().Get("/api/v1/status", ok);
        QVERIFY(m_backend.start());
        QVERIFY(m_impostor.start());
        QVERIFY(m_relay.listen());
        m_relay.setMode(Relay::Mode::Forward, quint16(m_backend.port()));
        qputenv("DRAVIK_BACKEND_CA", m_backend.caFile().toLocal8Bit());
        QVERIFY(applyBackendDevelopmentSettings());
    }

    // The development CA is trusted besides the system's store, not in its place: a server whose CA
    // is in the system bundle (this namespace's own) is reached as well as the development backend.
    void systemStoreStaysTrusted()
    {
        TestHttpsServer public_;
        public_.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        QVERIFY(public_.start());
        const QString bundle = m_dir.filePath("ca-certificates.crt");
        QVERIFY(QFile::copy(public_.caFile(), bundle));
        QVERIFY(::mount(QFile::encodeName(bundle).constData(), "/etc/ssl/certs/ca-certificates.crt", nullptr,
                        MS_BIND, nullptr) == 0);
        for (const QString& url : {public_.baseUrl() + "/x", m_backend.baseUrl() + "/api/v1/status"}) {
            HttpTransfer transfer("GET", QUrl(url));
            QSignalSpy done(&transfer, &HttpTransfer::finished);
            transfer.start();
            QVERIFY(done.wait(10000));
            QVERIFY2(transfer.error() == QNetworkReply::NoError,
                     qPrintable(url + ": " + transfer.errorString()));
        }
        HttpTransfer stranger("GET", QUrl(m_impostor.baseUrl() + "/api/v1/status"));
        QSignalSpy done(&stranger, &HttpTransfer::finished);
        stranger.start();
        QVERIFY(done.wait(10000));
        QCOMPARE(stranger.error(), QNetworkReply::SslHandshakeFailedError);
    }

    void outage_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason"); // a pattern

        QTest::newRow("no route") << Fault::NoRoute << int(QNetworkReply::UnknownNetworkError)
                                  << "Network is unreachable";
        QTest::newRow("name unresolvable")
            << Fault::Unresolvable << int(QNetworkReply::HostNotFoundError) << "Could not resolve host";
        QTest::newRow("refused") << Fault::Refused << int(QNetworkReply::ConnectionRefusedError)
                                 << "Connection refused";
        QTest::newRow("accepted, never answered")
            << Fault::NeverAnswered << int(QNetworkReply::TimeoutError) << "timed out|timeout";
        QTest::newRow("wrong certificate")
            << Fault::WrongCertificate << int(QNetworkReply::SslHandshakeFailedError) << "certificate";
    }

    void outage()
    {
        QFETCH(Fault, fault);
        QFETCH(int, error);
        QFETCH(QString, reason);

        // A host name of the row's own: nothing of another row (cached names, kept connections) helps.
        const QString host =
            QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-") +
            ".dravik.test";
        QVERIFY(apply(fault, host, false));
        qputenv("DRAVIK_BACKEND_URL", QStringLiteral("https://%1:%2").arg(host).arg(m_relay.port()).toUtf8());
        Request request(HttpMethod::Get, "status");
        QSignalSpy succeeded(&request, &Request::sig_RequestSucceeded);
        QSignalSpy failed(&request, &Request::sig_RequestFailed);

        // Sends as the state poller does, whether or not the previous one has ended, at a faster pace.
        QTimer poller;
        connect(&poller, &QTimer::timeout, &request, &Request::send);
        const int descriptorsBefore = openDescriptors();
        int descriptorsMost = descriptorsBefore;
        int inFlightMost = 0;
        connect(&poller, &QTimer::timeout, this, [&] {
            descriptorsMost = qMax(descriptorsMost, openDescriptors());
            inFlightMost = qMax(inFlightMost, request.transfersInFlight());
        });
        poller.start(200);

        QTRY_VERIFY_WITH_TIMEOUT(failed.count() >= 3, 20000);
        QCOMPARE(succeeded.count(), 0);
        QCOMPARE(failed.at(0).at(0).value<QNetworkReply::NetworkError>(), QNetworkReply::NetworkError(error));
        QVERIFY2(request.failureReason().contains(QRegularExpression(reason)),
                 qPrintable(request.failureReason()));

        QElapsedTimer sinceFixed;
        QVERIFY(apply(fault, host, true));
        sinceFixed.start();
        QTRY_VERIFY_WITH_TIMEOUT(succeeded.count() >= 1, 15000);
        qInfo("%s: polls resumed %lld ms after the fault was removed", QTest::currentDataTag(),
              sinceFixed.elapsed());
        QTRY_VERIFY_WITH_TIMEOUT(succeeded.count() >= 3, 10000);
        poller.stop();

        // A failing poll holds at most a connect time-out's worth of transfers (one per send), each
        // with a socket or two; none of them stays behind.
        qInfo("%s: at most %d transfers in flight, %d descriptors over %d", QTest::currentDataTag(),
              inFlightMost, descriptorsMost - descriptorsBefore, descriptorsBefore);
        QVERIFY2(inFlightMost <= 25, qPrintable(QString::number(inFlightMost)));
        QVERIFY2(descriptorsMost - descriptorsBefore <= 60, qPrintable(QString::number(descriptorsMost)));
        QTRY_COMPARE_WITH_TIMEOUT(request.transfersInFlight(), 0, 10000);
        // What stays is a kept-alive connection or two, each with its relayed and served ends here.
        QTRY_VERIFY2(openDescriptors() <= descriptorsBefore + 12,
                     qPrintable(QString::number(openDescriptors())));
        if (fault == Fault::NoRoute)
            QVERIFY(run("ip", {"address", "del", QString(kUnroutedAddress) + "/32", "dev", "lo"}));
    }
};

QTEST_GUILESS_MAIN(TestBackendOutages)
#include "tst_backendoutages.moc"
