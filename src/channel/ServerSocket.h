#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QTimer;

// The service's end of the local client channel: listens on 127.0.0.1:8712, serves one client at a
// time and turns its lines into operations on the other components.
class ServerSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 8712;

    ServerSocket();
    ~ServerSocket() override;

private slots:
    void on_newConnection();
    void on_timerTick();
    void on_socketDisconnected();
    void on_socketError(QAbstractSocket::SocketError socketError);
    void on_readyRead();

private:
    void processLineFromSocket(const QString& line);
    void terminateSession();
    void resetClientConnection();
    void stopPingers();
    void resumePingers();

    QTcpServer* m_server = nullptr;
    QTcpSocket* m_client = nullptr;
    QTimer* m_watchdog = nullptr;
    QByteArray m_pendingBytes;
    QStringList m_lines;
    QString m_processId;
    QString m_processName;
};
