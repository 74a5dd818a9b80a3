#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

// A real HTTPS server on 127.0.0.1 (random port) in a thread of its own, with a test CA made by
// the openssl tool. Register handlers on server() before start(); every request it receives is
// recorded with its headers and body.
class TestHttpsServer
{
public:
    struct Received
    {
        QString method;
        QString path;
        QMap<QString, QString> headers; // names lower-cased
        QByteArray body;
    };

    // untrusted: serve a self-signed certificate that caFile() does not vouch for.
    explicit TestHttpsServer(bool untrusted = false);
    ~TestHttpsServer();

    httplib::SSLServer& server();
    bool start();
    void stop();

    int port() const { return m_port; }
    QString baseUrl() const; // "https://127.0.0.1:PORT"
    QString caFile() const;  // PEM of the test CA

    QList<Received> requests() const;
    void clearRequests();

    // Makes a CA and a certificate for 127.0.0.1, localhost and *.dravik.test signed by it in `folder`
    // (ca.crt, ca.key, server.crt, server.key). Returns false when the openssl tool failed.
    static bool makeCertificates(const QString& folder);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = -1;
    mutable std::mutex m_mutex;
    QList<Received> m_requests;
    quint64 m_generation = 0; // bumped by clearRequests()
};
