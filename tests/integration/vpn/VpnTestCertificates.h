#pragma once

#include <QString>
#include <QTemporaryDir>

// A throw-away certificate authority with one server and one client certificate, made by the openssl
// tool: enough for a real openvpn client to talk to a real openvpn server.
class VpnTestCertificates
{
public:
    // Generates everything; error() tells what failed.
    VpnTestCertificates();
    // The files of the same names that `folder` holds already (the development VPN certificates).
    explicit VpnTestCertificates(const QString& folder);

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    QString caCertificate() const { return path("ca.crt"); }
    QString serverCertificate() const { return path("server.crt"); }
    QString serverKey() const { return path("server.key"); }
    QString clientCertificate() const { return path("client.crt"); }
    QString clientKey() const { return path("client.key"); }

    // Copies the client's files to where the service's data store keeps them for the signed-in user.
    bool installClientFiles() const;

private:
    QString path(const char* name) const;
    bool run(const QStringList& arguments);
    bool writeFile(const QString& fileName, const QByteArray& text);

    QTemporaryDir m_dir;
    // Where the files are, when they were not made here.
    QString m_folder;
    QString m_error;
};
