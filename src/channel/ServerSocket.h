#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class SilentUpdater;
class QTcpSocket;
class QTimer;
class StopSessionRequest;
class VpnConnector;

// The service's end of the local client channel: listens on 127.0.0.1:8712, serves one client at a
// time and turns its lines into operations on the other components.
class ServerSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 8712;
    static constexpr int kWatchdogIntervalMs = 2000;

    ServerSocket();
    // For tests: another port (0 lets the system choose) and a shorter client watchdog.
    explicit ServerSocket(quint16 port, int watchdogIntervalMs = kWatchdogIntervalMs);
    ~ServerSocket() override;

    // The port that the server listens on, 0 when listening failed.
    quint16 serverPort() const;

private slots:
    void on_newConnection();
    void on_timerTick();
    void on_socketDisconnected();
    void on_socketError(QAbstractSocket::SocketError socketError);
    void on_readyRead();

private:
    void processLineFromSocket(const QString& line);
    void initialize(const QStringList& fields);
    void terminateSession();
    void resetClientConnection();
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
};
