#include "channel/ServerSocket.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// Placeholder until the client session server lands: listens only.
ServerSocket::ServerSocket() : m_server(new QTcpServer(this)), m_watchdog(new QTimer(this))
{
    m_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), kPort);
}

ServerSocket::~ServerSocket() = default;

void ServerSocket::on_newConnection() {}
void ServerSocket::on_timerTick() {}
void ServerSocket::on_socketDisconnected() {}
void ServerSocket::on_socketError(QAbstractSocket::SocketError) {}
void ServerSocket::on_readyRead() {}
void ServerSocket::processLineFromSocket(const QString&) {}
void ServerSocket::terminateSession() {}
void ServerSocket::resetClientConnection() {}
void ServerSocket::stopPingers() {}
void ServerSocket::resumePingers() {}
