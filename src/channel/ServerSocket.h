#pragma once

#include "channel/ClientAccess.h"
#include "channel/RateBudget.h"
#include "vpn/VpnConnector.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QIODevice;
class QTcpServer;
class RefusalLog;
class SilentUpdater;
class QTcpSocket;
class QTimer;
class StopSessionRequest;

// The service's end of the local client channel: listens on 127.0.0.1:8712, serves one client at a
// time and turns its lines into operations on the other components.
class ServerSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 8712;
    static constexpr int kWatchdogIntervalMs = 2000;
    // Connections whose user is being looked up; beyond this many, further ones that would wait are
    // closed unanswered.
    static constexpr int kMaxWaitingConnections = 32;
    // New connections taken in any one stretch of kAcceptWindowMs (1600 a second).
    static constexpr int kAcceptBatch = 16;
    static constexpr int kAcceptWindowMs = 10;

    ServerSocket();
    // For tests: another port (0 lets the system choose), a shorter client watchdog, the tunnel
    // controller's settings (another program, other timings) and who may connect.
    explicit ServerSocket(quint16 port, int watchdogIntervalMs = kWatchdogIntervalMs,
                          VpnConnectorSettings vpnSettings = VpnConnectorSettings(),
                          ClientAccessSettings access = ClientAccessSettings());
    ~ServerSocket() override;

    // The port that the server listens on, 0 when listening failed.
    quint16 serverPort() const;
    // Whether the client channel listens; when not, why (the port is taken, ...).
    bool isListening() const;
    QString listenError() const;
    // The client watchdog: started when a client is admitted, restarted by each of its reads, stopped
    // when its session ends; when it fires, the silent client is deemed dead and dropped.
    QTimer* watchdog() const { return m_watchdog; }
    // The tunnel controller, made with the server.
    VpnConnector* vpnConnector() const { return m_vpnConnector; }

    // What the client sent: the complete lines buffered in `input` are handled in order, an unfinished
    // one is kept for the next call. A line that looks like HTTP or is longer than the limit ends the
    // client connection. The client's socket comes here on every read; tests and the fuzzer hand in a
    // buffer of their own.
    void handleClientInput(QIODevice* input);

private slots:
    void on_newConnection();
    void on_timerTick();
    void on_socketDisconnected();
    void on_socketError(QAbstractSocket::SocketError socketError);
    void on_readyRead();

private:
    // A command of the protocol: the word that starts its line, the line's field count and what it
    // does. Only a command that opens a session is taken before there is one.
    struct Command
    {
        const char* word;
        int fields;
        bool opensSession;
        void (*handle)(ServerSocket& server, const QStringList& fields);
    };
    static const Command kCommands[6];

    void processLineFromSocket(const QString& line);
    void initialize(const QStringList& fields);
    void terminateSession();
    void resetClientConnection();
    void admitConnection(QTcpSocket* connection);
    void holdConnection(QTcpSocket* connection, uint uid);
    void onAccessDecided(uint uid, bool allowed);
    void serveConnection(QTcpSocket* connection);
    void refuseUser(QTcpSocket* connection, uint uid);
    void refuseConnection(QTcpSocket* connection);
    void stopPingers();
    void resumePingers();

    // Hand-overs to the tunnel controller, the backend and the updater.
    void connectToVpn(const QString& address);
    void disconnectFromVpn();
    void sendStopSessionRequest();
    void forceUpdateNow();

    QTcpServer* m_server = nullptr;
    QTcpSocket* m_client = nullptr;
    QTimer* m_watchdog = nullptr;
    // Made without parent; reused for every session termination.
    StopSessionRequest* m_stopSessionRequest = nullptr;
    VpnConnector* m_vpnConnector = nullptr;
    QByteArray m_pendingBytes;
    QStringList m_lines;
    QString m_processId;
    QString m_processName;
    SilentUpdater* m_updater = nullptr;
    ClientAccess m_access;
    RefusalLog* m_refusals = nullptr;
    // Connections that wait, unread, for the lookup of their user; oldest first.
    struct WaitingConnection
    {
        uint uid;
        QTcpSocket* connection;
    };
    QList<WaitingConnection> m_waiting;
    RateBudget m_acceptBudget{kAcceptBatch, kAcceptWindowMs};
    // Runs while the batch of the current stretch is taken.
    QTimer* m_acceptPause = nullptr;
    // The current client has sent a command: from then on its reads keep the pingers stopped.
    bool m_clientCommanded = false;
    // The pingers were stopped for a client and wait for its watchdog to expire.
    bool m_pingersHeld = false;
};
