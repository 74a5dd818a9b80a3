#pragma once

#include "LogCapture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

// The whole product on one machine for end-to-end tests: the real development backend and the real
// daemon ("DvDaemon -e") as processes, with every data folder in a temporary folder, a credential
// mapping of their own, and the development certificates of the build (build/dev).
//
// enterPrivateNetwork() moves the test process into a network namespace of its own before anything
// is started, so the daemon's fixed client port and the tunnel addresses exist only there; the
// namespace ends with the process and the children that it started.
class ProductRig
{
public:
    struct Account
    {
        int userId;
        QString password;
        QList<int> clients;
    };

    ProductRig();
    ~ProductRig();

    // unshare(CLONE_NEWNET) and loopback up. Call first, before any thread exists.
    static bool enterPrivateNetwork(QString& error);

    QString devCerts() const { return m_devCerts; }
    QString root() const { return m_dir.path(); }
    QString appDataFolder() const; // $XDG_DATA_HOME/Dravik
    QString commonFolder() const;  // $DRAVIK_COMMON_APPDATA/Dravik
    QString configFolder() const { return m_dir.filePath(QStringLiteral("config")); }
    QString mappingName() const { return m_mappingName; }

    // The backend with these accounts (empty: its default account), on `port` (0: any).
    bool startBackend(const QList<Account>& accounts = {}, int port = 0, const QString& certs = {});
    void stopBackend();
    int backendPort() const { return m_backendPort; }
    // The backend's HTTPS base URL that the daemon is given (may point at a relay in between).
    void setDaemonBackendUrl(const QString& url) { m_daemonBackendUrl = url; }

    bool startDaemon(const QStringList& extraEnvironment = {});
    // The usual start of a test: the backend with its default account (unless one runs already),
    // that account's credentials in the start-up block, the daemon, and a client that greets and
    // leaves, which hands the polling to the daemon. False with `error` when a step fails.
    bool startSignedInSession(QString& error);
    bool stopDaemon();
    bool daemonRunning() const { return m_daemon.state() == QProcess::Running; }
    qint64 daemonPid() const { return m_daemon.processId(); }
    // The daemon's openvpn children. The rig ends those still running after the daemon.
    QList<qint64> openvpnChildren() const;
    // What the daemon writes to its output (its log lines), over all its runs in this rig.
    LogCapture& daemonLog() { return m_daemonLog; }

    // Admin interface of the backend. Returns the HTTP status (-1 on failure); `reply` gets the body.
    int admin(const QByteArray& verb, const QString& path, const QByteArray& body = {},
              QByteArray* reply = nullptr, const QByteArray& contentType = "application/json");
    // Requests the backend received, oldest first, optionally only those on `path`.
    QJsonArray requests(const QString& path = {});
    // Waits until at least `count` requests on `path` were received; all of them, oldest first.
    QJsonArray waitForRequests(const QString& path, int count, int timeoutMs);

    bool writeCredentials(int userId, int clientId, const QString& password);

private:
    QTemporaryDir m_dir;
    QString m_devCerts;
    QString m_mappingName;
    QProcess m_backend;
    QProcess m_daemon;
    int m_backendPort = 0;
    QString m_admin;
    QString m_daemonBackendUrl;
    LogCapture m_daemonLog{m_daemon};
    QNetworkAccessManager m_manager;
};
