#pragma once

#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

// The client end of the daemon's line protocol: connects, reads the daemon's greeting, sends lines
// and, when asked, a "PING" every second so that the daemon keeps counting the client as alive.
class DaemonClient : public QObject
{
    Q_OBJECT
public:
    static const char* const kAccepted; // "CONNECTION_TO_DAEMON_ACCEPTED"
    static const char* const kRefused;  // "CONNECTION_TO_DAEMON_REFUSED"
    static constexpr int kKeepAliveMs = 1000;

    explicit DaemonClient(QObject* parent = nullptr);

    // Connects to 127.0.0.1:`port` and waits up to `timeoutMs` for the greeting line. True when a
    // greeting arrived (accepted or refused); `greeting` holds it, `error` says what went wrong.
    bool open(quint16 port, int timeoutMs, QString& greeting, QString& error);
    // Writes one line and a line feed. False when the connection is not open.
    bool send(const QString& line);
    // While on, a "PING" line goes out every second (the event loop must run).
    void setKeepAlive(bool on);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Sends what is buffered and closes, waiting up to `timeoutMs` for the bytes to leave.
    void close(int timeoutMs);

signals:
    // The daemon closed the connection, or it broke.
    void sig_disconnected();

private slots:
    void on_keepAlive();

private:
    // The timer outlives the socket: the socket's destructor reports its disconnection, which stops
    // the timer.
    QTimer m_keepAlive;
    QTcpSocket m_socket;
};
