#pragma once

#include "vpn/ManagementConnectRetry.h"
#include "vpn/ManagementNotice.h"
#include "vpn/ManagementPassword.h"
#include "vpn/PushedOptions.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

#include <memory>

class OpenVpnProcess;

// How far the child of an attempt has been asked to end during a teardown. While the channel takes
// commands, every tick of the teardown sends "signal SIGTERM" on it; otherwise the system's SIGTERM
// goes out once. Either way a child that still runs the kill delay later is killed.
enum class StopPhase
{
    // Nothing sent yet.
    NotAsked,
    // SIGTERM went out, on the channel or from the system: the kill deadline runs.
    Asked,
    // The child outlived the kill deadline and was killed: the teardown waits for it to end.
    Killed,
};

// Everything that belongs to one openvpn start. The connector replaces it whole when it starts a
// child, so no value of an earlier child can leak into the next one; it stays after its teardown
// until the next start (its port is the "last" port until then).
struct VpnAttempt
{
    VpnAttempt(int managementLimitMs, int connectRetryFirstDelayMs, int connectRetryLongestDelayMs)
        : managementDeadline(managementLimitMs),
          connectRetry(connectRetryFirstDelayMs, connectRetryLongestDelayMs)
    {}

    // The openvpn run, a child object of the connector (a child process, or a unit of its own); null
    // before the start and once its object has been released.
    OpenVpnProcess* process = nullptr;
    // The run ran: its end is an end, not a failure to start (which its error reports).
    bool processRan = false;
    // The loopback port of the management channel; -1 until chosen.
    int managementPort = -1;
    // The management password and its file (a child's file is gone once openvpn accepted it; a unit's
    // stays with the tunnel, for a later run of the service to take it over).
    ManagementPassword password;
    // The end of openvpn's standard output that did not end in a line feed yet.
    QByteArray outputTail;
    // openvpn sent a state notification: the tunnel's first hold is released, and every hold from now
    // on is one of openvpn's own restarts.
    bool sawState = false;
    // The environment of an up event being reported (null outside one), and how many lines it had.
    std::unique_ptr<PushedOptionsReader> upEvent;
    int upEventLines = 0;

    // The attempt is torn down when its hold is not released by then.
    QDeadlineTimer managementDeadline;

    // Opening the management channel. openvpn listens some milliseconds after it runs, so a refused
    // connection is tried again (connectRetry says when) while the attempt is being set up.
    // No new try before this; Forever while the outcome of a try is awaited.
    QDeadlineTimer nextConnectTry;
    ManagementConnectRetry connectRetry;
    // A try whose outcome (connected, or an error) has not been delivered yet: no new try may start,
    // or the error still to come would be taken for the new one's.
    bool connectOutcomePending = false;

    // A tunnel that an earlier run of the service started and that this one takes over: its openvpn
    // runs already, its state is asked for once the channel takes commands.
    bool adopted = false;
    // The adopted tunnel's answer to "state" is being read; the state it gave so far.
    bool awaitingStateReply = false;
    ManagementNotice takenOverState;
    // Since the take-over began.
    QElapsedTimer adoptionClock;

    // Ending the child when the channel cannot.
    StopPhase stopPhase = StopPhase::NotAsked;
    // Set when SIGTERM goes out: a child still running then is killed.
    QDeadlineTimer killDeadline;
};
