#pragma once

#include "vpn/ManagementNotice.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// How far the password exchange on the management channel has come. openvpn asks for the password
// before it takes any command, and whatever is written before it has accepted one is taken as one.
enum class PasswordPhase
{
    // No prompt yet: nothing is written on the channel.
    AwaitingPrompt,
    // The password is written: only "SUCCESS: password is correct" moves on; a repeated prompt is not
    // answered again.
    Sent,
    // openvpn took the password: management commands may be sent, and what openvpn writes from now on
    // is read as notices and command answers.
    Accepted,
};

// The loopback connection to openvpn's management interface: the socket, the password exchange, the
// commands and the lines that come back. One object serves all of the connector's attempts; each
// attempt starts with reset(). What openvpn writes after the exchange comes out as notices (state,
// hold, up/down events) and as other lines (command answers, greeting, log lines).
class ManagementChannel : public QObject
{
    Q_OBJECT
public:
    explicit ManagementChannel(QObject* parent = nullptr);
    ~ManagementChannel() override;

    // A new attempt with its password: nothing of the last exchange is kept.
    void reset(const QByteArray& password);
    // Connects to openvpn's management port on 127.0.0.1; the outcome comes as state changes or an
    // error.
    void open(int port);
    // Closes the connection (openvpn goes on without a management client).
    void close();

    QAbstractSocket::SocketState state() const;
    PasswordPhase passwordPhase() const { return m_phase; }
    // The connection reported an error: it may still read Connected while the error is delivered, but
    // it takes nothing any more. Cleared by the next open().
    bool isBroken() const { return m_broken; }
    // Whether commands can be sent: the password taken, the connection up and unbroken.
    bool acceptsCommands() const;

    // Sends one command (text and a line feed, in one write); false, with an ERROR line, when the
    // connection is not up.
    bool send(const QString& command);

signals:
    void sig_stateChanged(QAbstractSocket::SocketState newState);
    void sig_error(QAbstractSocket::SocketError error);
    // The password exchange moved on: the prompt was answered, or the password was accepted.
    void sig_passwordStep();
    void sig_notice(const ManagementNotice& notice);
    // A line after the exchange that is no notice, without its line end.
    void sig_line(const QByteArray& line);

private slots:
    void on_stateChanged(QAbstractSocket::SocketState newState);
    void on_error(QAbstractSocket::SocketError error);
    void on_readyRead();

private:
    void answerPasswordPrompt();
    void readGreeting(const QByteArray& line);
    void readLines();

    QTcpSocket* m_socket;
    QByteArray m_password;
    PasswordPhase m_phase = PasswordPhase::AwaitingPrompt;
    bool m_broken = false;
    // Output of the exchange without a line end yet, and of the lines after it.
    QByteArray m_greeting;
    QByteArray m_tail;
    // Goes up with every reset(): a line whose handling began a new attempt ends the reading.
    quint64 m_generation = 0;
};
