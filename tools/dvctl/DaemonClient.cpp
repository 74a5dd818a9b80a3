/*
 * Talks to the daemon over a local TCP connection in lines ended by a newline. Opening and closing
 * block up to a time limit, while the keep-alive timer and the disconnect signal need a running
 * event loop.
 */
#include "DaemonClient.h"

#include <QElapsedTimer>
#include <QHostAddress>

const char* const DaemonClient::kAccepted = "CONNECTION_TO_DAEMON_ACCEPTED";
const char* const DaemonClient::kRefused = "CONNECTION_TO_DAEMON_REFUSED";

DaemonClient::DaemonClient(QObject* parent) : QObject(parent), m_keepAlive(this), m_socket(this)
{
    m_keepAlive.setInterval(kKeepAliveMs);
    connect(&m_keepAlive, &QTimer::timeout, this, &DaemonClient::on_keepAlive);
    // Stops the timer before telling listeners, so no PING is tried on a closed connection.
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        m_keepAlive.stop();
        emit sig_disconnected();
    });
}

bool DaemonClient::open(quint16 port, int timeoutMs, QString& greeting, QString& error)
{
    greeting.clear();
    QElapsedTimer clock;
    clock.start();
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket.waitForConnected(timeoutMs)) {
        error = QStringLiteral("cannot connect to 127.0.0.1:%1: %2").arg(port).arg(m_socket.errorString());
        return false;
    }
    // The greeting may arrive in pieces, so this waits for a whole line. Connecting and reading
    // share one limit: of 3000 ms, a connect that took 1000 leaves 2000.
    while (!m_socket.canReadLine()) {
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0 || !m_socket.waitForReadyRead(left)) {
            error = QStringLiteral("no greeting from the daemon: %1").arg(m_socket.errorString());
            return false;
        }
    }
    // Drops the newline. Any line counts as success here; the caller must compare it with the
    // accepted and refused texts.
    greeting = QString::fromUtf8(m_socket.readLine()).chopped(1);
    return true;
}

bool DaemonClient::send(const QString& line)
{
    if (!isConnected())
        return false;
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    // True means that the bytes were queued, not that the daemon has read them.
    return m_socket.write(bytes) == bytes.size();
}

void DaemonClient::setKeepAlive(bool on)
{
    if (on)
        m_keepAlive.start();
    else
        m_keepAlive.stop();
}

void DaemonClient::close(int timeoutMs)
{
    m_keepAlive.stop();
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        return;
    m_socket.disconnectFromHost();
    // With nothing left to send, the socket may have closed already, and then there is nothing to
    // wait for.
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.waitForDisconnected(timeoutMs);
}

void DaemonClient::on_keepAlive()
{
    send(QStringLiteral("PING"));
}
