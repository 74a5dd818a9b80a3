#include "LogCapture.h"

#include <QUdpSocket>
#include <QtTest>

// Which server certificates the real openvpn takes with the check that the connector asks for
// ("--remote-cert-tls server"), beside the check it asked for before ("--ns-cert-type server",
// deprecated in openvpn 2.6). Every form of server certificate that a real PKI issues (key usage and
// the extended key usage "TLS Web Server Authentication", as easy-rsa has issued them for a decade,
// with or without the old Netscape type) passes both; forms that only the old check let through are
// refused now, as is a client certificate of the same authority posing as a server. Server and client
// talk over loopback without a tun device (--dev null), so nothing of the machine changes.
namespace {
const char* const kConnected = "Initialization Sequence Completed";

struct Variant
{
    const char* name;
    const char* extensions; // openssl extension lines of the server certificate
};

const Variant kVariants[] = {
    {"easy-rsa 3 server", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\n"},
    {"easy-rsa 2 server, with the Netscape type",
     "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
     "nsCertType=server\n"},
    {"development server", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n"
                           "extendedKeyUsage=serverAuth\nnsCertType=server\n"},
    {"Netscape type only", "basicConstraints=CA:FALSE\nnsCertType=server\n"},
    {"extended key usage without key usage", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"},
    {"no usage at all", "basicConstraints=CA:FALSE\n"},
    {"a client certificate", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                             "extendedKeyUsage=clientAuth\n"},
};

bool openssl(const QStringList& arguments, QString& error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        error = "openssl " + arguments.join(' ') + ": " + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

int freeUdpPort()
{
    QUdpSocket socket;
    return socket.bind(QHostAddress(QHostAddress::LocalHost), 0) ? socket.localPort() : -1;
}
} // namespace

class TestServerCertificate : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString file(const QString& name) const { return m_dir.filePath(name); }

    // A certificate signed by the test's authority; `name`.crt and `name`.key.
    bool issue(const QString& name, const QByteArray& extensions, QString& error)
    {
        QFile ext(file(name + ".ext"));
        if (!ext.open(QIODevice::WriteOnly) || ext.write(extensions) < 0) {
            error = "cannot write " + ext.fileName();
            return false;
        }
        ext.close();
        return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name},
                       error) &&
               openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.crt"), "-CAkey",
                        file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext.fileName(), "-out",
                        file(name + ".crt")},
                       error);
    }

    // Whether an openvpn client with `check` completes its handshake with a server that shows `server`.
    bool connects(const QString& server, const QStringList& check, QString& said)
    {
        const int port = freeUdpPort();
        QProcess serverProcess;
        serverProcess.setProcessChannelMode(QProcess::MergedChannels);
        LogCapture serverLog(serverProcess);
        serverProcess.start("openvpn", {"--tls-server", "--dev", "null", "--local", "127.0.0.1", "--port",
                                        QString::number(port), "--proto", "udp", "--ca", file("ca.crt"),
                                        "--cert", file(server + ".crt"), "--key", file(server + ".key"),
                                        "--dh", "none", "--verb", "3"});
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        LogCapture clientLog(client);
        client.start("openvpn",
                     QStringList{"--tls-client", "--dev", "null", "--remote", "127.0.0.1",
                                 QString::number(port), "--proto", "udp", "--nobind", "--ca", file("ca.crt"),
                                 "--cert", file("client.crt"), "--key", file("client.key"), "--verb", "3"} +
                         check);
        // A refused certificate ends the handshake with a VERIFY line; the client would try again.
        (void)QTest::qWaitFor(
            [&] {
                return clientLog.find(kConnected) >= 0 ||
                       (clientLog.find("VERIFY") >= 0 && clientLog.find("TLS Error") >= 0);
            },
            20000);
        const bool connected = clientLog.find(kConnected) >= 0;
        said = clientLog.dump().right(1500);
        for (QProcess* process : {&client, &serverProcess}) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished(5000);
        }
        return connected;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("openvpn").isEmpty())
            QSKIP("needs openvpn");
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", file("ca.key"), "-out", file("ca.crt"), "-days", "2", "-subj", "/CN=Test CA"},
                    error),
            qPrintable(error));
        QVERIFY2(issue("client",
                       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                       "extendedKeyUsage=clientAuth\n",
                       error),
                 qPrintable(error));
        for (int i = 0; i < int(std::size(kVariants)); ++i)
            QVERIFY2(issue(QStringLiteral("server%1").arg(i), kVariants[i].extensions, error),
                     qPrintable(error));
    }

    void serverCertificates_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<bool>("byRemoteCertTls");
        QTest::addColumn<bool>("byNsCertType");
        const bool taken[][2] = {
            {true, true},   // easy-rsa 3
            {true, true},   // easy-rsa 2
            {true, true},   // the development server's
            {false, true},  // Netscape type only
            {false, true},  // EKU without KU
            {false, true},  // no usage
            {false, false}, // a client certificate
        };
        for (int i = 0; i < int(std::size(kVariants)); ++i)
            QTest::newRow(kVariants[i].name) << i << taken[i][0] << taken[i][1];
    }

    void serverCertificates()
    {
        QFETCH(int, variant);
        QFETCH(bool, byRemoteCertTls);
        QFETCH(bool, byNsCertType);
        const QString server = QStringLiteral("server%1").arg(variant);
        QString said;
        QVERIFY2(connects(server, {"--remote-cert-tls", "server"}, said) == byRemoteCertTls,
                 qPrintable(said));
        QVERIFY2(connects(server, {"--ns-cert-type", "server"}, said) == byNsCertType, qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(TestServerCertificate)
#include "tst_servercertificate.moc"
