#pragma once

#include "platform/TunnelDns.h"
#include "vpn/ChangeCoalescer.h"
#include "vpn/ManagementNotice.h"
#include "vpn/NetworkChangeFilter.h"
#include "vpn/OpenVpnLauncher.h"
#include "vpn/RestartBackoff.h"
#include "vpn/TunnelState.h"
#include "vpn/VpnAttempt.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ManagementChannel;
class QTimer;
struct TunnelNotes;

namespace platform {
class NetworkWatch;
class SleepWatch;
struct NetworkEvent;
} // namespace platform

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
    // A burst of network changes restarts the tunnel once: when no change has come for the settle
    // time, at the latest the longest wait after the first.
    int networkSettleMs = 250;
    int networkLongestWaitMs = 2000;
    // A start that finds the session's certificates missing waits this long for them (they come with
    // the session's first state, asked for when it opened) before it starts openvpn all the same.
    int certificateWaitMs = 10000;
    // A tunnel of an earlier run of the service is taken over when its management channel has taken
    // the password and answered "state" this long after the take-over began; otherwise it is ended.
    int takeOverLimitMs = 2000;
    // A tunnel taken over while no session is known waits this long for a sign-in.
    int sessionWaitMs = 30000;
    // Where the tunnel's notes (what it set up beside openvpn, and what a later run needs to take it
    // over) are kept; empty: the data store's common folder.
    QString tunnelStateFolder;
    // Where openvpn runs; unset: as a child of the service.
    std::shared_ptr<OpenVpnLauncher> launcher;
    // Finds a free loopback port for the management channel; -1 when there is none. The client
    // channel passes its own search (which reports a failure); unset, the connector asks the system.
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
    int managementPort() const { return m_attempt->managementPort; }
    // The openvpn run of the current attempt, null when there is none.
    OpenVpnProcess* openvpn() const { return m_attempt->process; }
    // The openvpn child of the current attempt, null when there is none (or openvpn runs outside the
    // service).
    QProcess* process() const;
    // Whether the 100 ms timer runs.
    bool isTicking() const;

    // Where openvpn stands with the tunnel, from its state notifications; Stopped while no openvpn
    // runs. The local address is the one of the last CONNECTED notice.
    TunnelState tunnelState() const { return m_tunnelState; }
    QString tunnelReason() const { return m_tunnelReason; }
    QString tunnelLocalAddress() const { return m_tunnelLocalAddress; }
    // How many fresh starts a changed network or a resume has caused.
    int systemRestarts() const { return m_systemRestarts; }
    // What the server pushed in the tunnel's last up event.
    const PushedOptions& pushedOptions() const { return m_pushed; }
    // Whether IPv6 is kept from the local network for the tunnel.
    bool blocksIpv6() const { return m_ipv6Blocked; }

    // At the service's start: takes over the tunnel that an earlier run left running, where tunnels
    // outlive the service, and ends every other one; otherwise takes back what a run that ended
    // without its teardown left beside openvpn (DNS, the IPv6 block).
    void takeOverOrTakeBack();
    // At the service's stop. A restart (systemd restarts the service, a package upgrade) leaves a
    // tunnel that outlives the service as it is, for the next run; any other stop ends it and takes
    // back what it set up. Where tunnels end with the service, what the tunnel set up goes.
    void serviceStopping(bool restarting);

    // Takes back what a run that ended without its teardown left beside openvpn (DNS, the IPv6
    // block), as noted in `stateFolder`.
    static void takeBackLeftovers(const QString& stateFolder);

    // For the service's status; nothing of the connector's work depends on these.
    // The VPN server of the tunnel as wanted; empty while none is.
    QString server() const { return m_remoteHost; }
    // When the tunnel last became CONNECTED; invalid while it is not.
    QDateTime connectedSince() const { return m_connectedSince; }
    // Restarts since the connect (a connect while no tunnel was wanted counts anew): openvpn's own,
    // and fresh starts for a changed network and after a resume.
    struct Restarts
    {
        int openvpn = 0;
        int networkChanges = 0;
        int resumes = 0;
    };
    Restarts restartsSinceConnect() const { return m_restartsSinceConnect; }
    // How the tunnel's DNS is in effect; None while it is not.
    platform::TunnelDns::Method dnsMethod() const;

signals:
    void sig_tunnelStateChanged();
    // What the tunnel set up beside openvpn (its DNS, the IPv6 block) was applied or taken back.
    void sig_tunnelSetupChanged();

public slots:
    void on_stateChangedEvent();

private slots:
    void on_processStateChanged(QProcess::ProcessState newState);
    void on_processError(QProcess::ProcessError error);
    void on_processReadyReadStandardError(const QByteArray& output);
    void on_processReadyReadStandardOutput(const QByteArray& output);
    void on_socketStateChanged(QAbstractSocket::SocketState newState);
    void on_socketError(QAbstractSocket::SocketError error);
    void on_passwordStep();
    void on_managementNotice(const ManagementNotice& notice);
    void on_managementLine(const QByteArray& line);
    void on_timerTick();
    void on_holdTimer();
    void on_networkEvent(const platform::NetworkEvent& event);
    void on_networkTimer();
    void on_resumed();
    void on_sessionOpened();
    void on_statusAnswered();
    void on_sessionWaitOver();

private:
    // The child process (VpnConnectorProcess.cpp).
    std::unique_ptr<VpnAttempt> newAttempt() const;
    void startProcess();
    void followProcess(OpenVpnProcess* process);
    void buildArguments(QStringList& list);
    void cleanupProcess();

    // The state machine and the teardown (VpnConnector.cpp).
    void runTick();
    bool settingUpTunnel() const;
    bool awaitingCertificates();
    bool tickMayWaitForTime() const;
    void updateTickTimer();
    void advanceConnection();
    bool advanceTermination();
    void stopProcess();
    void endProcessThroughSystem();
    void noteSigtermSent();

    // The management channel (VpnConnectorChannel.cpp).
    void connectControlSocket();
    bool retriesRefusal(QAbstractSocket::SocketError error) const;
    // Wakes the tick once a connection retry is due.
    void scheduleConnectRetry(int delayMs);
    // Looks in openvpn's standard output for the report that its management port listens.
    void noteManagementListening(const QByteArray& output);
    void releaseHold();
    void sendManagementCommand(QString command);
    bool channelAcceptsCommands() const;
    void noteRestartHold(int waitSeconds);
    void noteTunnelState(TunnelState state, const QString& name, const QString& reason,
                         const QString& localAddress);
    void noteProcessEnded();

    // What the tunnel sets up beside openvpn: DNS and the IPv6 block (VpnConnectorDns.cpp).
    void readUpDownNotice(const struct ManagementNotice& notice);
    void applyPushedOptions(const PushedOptions& options);
    void takeBackTunnelExtras();
    bool ipv6BlockNoted() const;
    QString tunnelStateFolder() const;

    // Network changes and resumes (VpnConnectorSystem.cpp).
    void updateSystemWatch();
    void restartForSystemChange(const char* why);

    // A tunnel that outlives the service: its notes, and taking it over (VpnConnectorTakeOver.cpp).
    bool tunnelsOutliveService() const;
    void noteTunnel();
    void forgetTunnel();
    bool adoptTunnel(const QString& name, const TunnelNotes& notes);
    void endForeignTunnel(const QString& name, const QString& why);
    void readStateReply(const QByteArray& line);
    void completeTakeOver(const ManagementNotice& state);
    void failTakeOver(const QString& why);
    void judgeTakenOverTunnel();

    VpnConnectorSettings m_settings;
    // One channel for the connector's whole life, reused by every attempt.
    ManagementChannel* m_channel = nullptr;
    std::unique_ptr<QTimer> m_tickTimer;
    std::unique_ptr<QTimer> m_retryTimer;

    // What is wanted. No tunnel is wanted while disconnectRequested is set; otherwise one to
    // remoteHost, used by the next start.
    QString m_remoteHost;
    bool m_disconnectRequested = true;

    // The current (or last) openvpn start; never null.
    std::unique_ptr<VpnAttempt> m_attempt;
    // Set until "hold release" has been sent for the current attempt, and again once its teardown
    // completes: while a tunnel is wanted and no teardown runs, each tick then takes a step of
    // setting up an attempt (starting one first when there is no child).
    bool m_holdPending = true;
    // A teardown runs: each tick takes one step of it (child ended and released, then channel
    // closed) before anything else.
    bool m_terminating = false;
    // The running teardown was asked for (a disconnect), so it is no failure: no restart delay.
    bool m_teardownRequested = false;

    // Re-entry guard: a tick asked for while one runs is run once more after it.
    bool m_inTick = false;
    bool m_tickAgain = false;

    // The wait of a wanted tunnel for the session's certificates: once per wish, bounded.
    enum class CertificateWait
    {
        NotYet,
        Waiting,
        Over,
    };
    CertificateWait m_certificateWait = CertificateWait::NotYet;
    QDeadlineTimer m_certificateDeadline;

    // Restarts after failed attempts: not before m_restartNotBefore, as the back-off says.
    RestartBackoff m_backoff;
    QDeadlineTimer m_restartNotBefore;
    // The clock of the back-off.
    QElapsedTimer m_clock;

    // openvpn restarted the tunnel itself and waits in its hold: released when this fires.
    std::unique_ptr<QTimer> m_holdTimer;

    TunnelState m_tunnelState = TunnelState::Stopped;
    QString m_tunnelReason;
    QString m_tunnelLocalAddress;

    // Followed while a tunnel is wanted: the network's way out and the machine's sleep.
    std::unique_ptr<platform::NetworkWatch> m_networkWatch;
    std::unique_ptr<platform::SleepWatch> m_sleepWatch;
    NetworkChangeFilter m_networkFilter;
    ChangeCoalescer m_networkChanges;
    std::unique_ptr<QTimer> m_networkTimer;
    // Fresh starts for network changes and resumes: at once while the tunnel had come up since the
    // last one, else backing off, so that a link that keeps flapping does not keep restarting it.
    RestartBackoff m_systemBackoff;
    int m_systemRestarts = 0;

    // A tunnel taken over without a session waits for one, at most this long.
    std::unique_ptr<QTimer> m_sessionWait;
    // The client the tunnel was brought up for (noted, so that a later run can tell); 0 when none.
    int m_tunnelClient = 0;

    // Belongs to the tunnel as wanted: it stays across openvpn's restarts and goes with a disconnect.
    PushedOptions m_pushed;
    std::unique_ptr<platform::TunnelDns> m_tunnelDns;
    bool m_ipv6Blocked = false;

    // Kept for the service's status only.
    QDateTime m_connectedSince;
    Restarts m_restartsSinceConnect;
};
