#pragma once

#include "vpn/ManagementConnectRetry.h"
#include "vpn/ManagementPassword.h"
#include "vpn/RestartBackoff.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTcpSocket;
class QTimer;

// What the connector's timings and its child program are; the defaults are the service's own, tests
// shrink the timings and may name another program.
struct VpnConnectorSettings
{
    QString program = QStringLiteral("openvpn");
    int tickIntervalMs = 100;
    // An attempt whose management channel has not accepted "hold release" this long after the start is
    // torn down.
    int managementLimitMs = 10000;
    // A child asked to end (through its channel or the system) is killed when it still runs this long
    // afterwards.
    int killDelayMs = 10000;
    // The first restart after a tunnel that was up is immediate; further ones back off.
    int restartInitialDelayMs = 1000;
    int restartMaximumDelayMs = 60000;
    // A refused management connection is tried again after these delays (doubling), or at once
    // after openvpn reports that its management port listens.
    int connectRetryFirstDelayMs = 5;
    int connectRetryLongestDelayMs = 100;
    // Finds a free loopback port for the management channel; -1 when there is none.
    std::function<int()> findFreePort;
};

// The tunnel controller: runs one openvpn child per attempt and drives it through its management
// channel. A tick (every 100 ms, when a connection retry is due, and after every request, process or
// channel event) takes one step
// towards the wanted state, deciding from the live process and channel states only, so that the
// ticks that its own steps cause synchronously do no harm. The 100 ms timer runs only while a step
// may be waiting for time to pass (an attempt being set up or torn down); with no tunnel wanted, or
// with the tunnel up, a tick has nothing to do and the service is not woken for it.
class VpnConnector : public QObject
{
    Q_OBJECT
public:
    VpnConnector();
    explicit VpnConnector(VpnConnectorSettings settings);
    ~VpnConnector() override;

    void connectToVpn(QString host);
    void disconnectFromVpn();

    // The management port of the current or last attempt, -1 before the first start.
    int managementPort() const { return m_managementPort; }
    // The openvpn child of the current attempt, null when there is none.
    QProcess* process() const { return m_process; }
    // Whether the 100 ms timer runs.
    bool isTicking() const;

public slots:
    void on_stateChangedEvent();

private slots:
    void on_processStateChanged(QProcess::ProcessState newState);
    void on_processError(QProcess::ProcessError error);
    void on_processReadyReadStandardError();
    void on_processReadyReadStandardOutput();
    void on_socketStateChanged(QAbstractSocket::SocketState newState);
    void on_socketError(QAbstractSocket::SocketError error);
    void on_socketReadyRead();
    void on_timerTick();

private:
    // Wakes the tick once a connection retry is due.
    void scheduleConnectRetry(int delayMs);
    void noteManagementListening(const QByteArray& output);

    // Launcher.
    void startProcess();
    void buildArguments(QStringList& list);
    void cleanupProcess();
    void endProcessThroughSystem();
    void noteSigtermSent();

    // State machine.
    void runTick();
    bool tickMayWaitForTime() const;
    void updateTickTimer();
    void advanceConnection();
    bool advanceTermination();
    void stopProcess();
    void connectControlSocket();
    void releaseHold();
    void sendManagementCommand(QString command);
    void answerPasswordPrompt();
    bool channelAcceptsCommands() const;
    void readManagementGreeting(const QByteArray& line);

    VpnConnectorSettings m_settings;
    QProcess* m_process = nullptr;
    QTcpSocket* m_controlSocket = nullptr;
    std::unique_ptr<QTimer> m_tickTimer;
    std::unique_ptr<QTimer> m_retryTimer;
    int m_managementPort = -1;
    QString m_remoteHost;
    bool m_holdPending = true;
    bool m_disconnectRequested = true;
    bool m_terminating = false;

    // Re-entry guard: a tick asked for while one runs is run once more after it.
    bool m_inTick = false;
    bool m_tickAgain = false;

    // The current attempt's management channel.
    ManagementPassword m_password;
    QByteArray m_greeting;
    bool m_passwordPrompted = false;
    bool m_passwordSent = false;
    bool m_passwordAccepted = false;
    bool m_channelBroken = false;
    QDeadlineTimer m_managementDeadline;
    QDeadlineTimer m_nextConnectAttempt;
    ManagementConnectRetry m_connectRetry;
    // The end of openvpn's standard output that did not end in a line feed yet.
    QByteArray m_outputTail;
    // A connection attempt whose outcome (connected, or an error) has not been delivered yet.
    bool m_connectOutcomePending = false;

    // The current teardown.
    bool m_teardownRequested = false;
    bool m_sigtermSent = false;
    bool m_killSent = false;
    QDeadlineTimer m_killDeadline;

    // Restarts after failed attempts.
    RestartBackoff m_backoff;
    QDeadlineTimer m_restartNotBefore;
    // The clock of the back-off.
    QElapsedTimer m_clock;
};
