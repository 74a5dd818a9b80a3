#pragma once

#include "vpn/ManagementConnectRetry.h"
#include "vpn/ManagementPassword.h"
#include "vpn/PushedOptions.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <memory>

class QProcess;

// How far the password exchange on the management channel has come. openvpn asks for the password
// before it takes any command, and whatever is written before it has accepted one is taken as one.
enum class PasswordPhase
{
    // No prompt yet: nothing is written on the channel.
    AwaitingPrompt,
    // openvpn sent "ENTER PASSWORD:": the next tick with the channel connected writes the password.
    Prompted,
    // The password is written: only "SUCCESS: password is correct" moves on; a repeated prompt is not
    // answered again.
    Sent,
    // openvpn took the password: the file is gone, management commands may be sent, and everything
    // openvpn writes from now on is read and dropped.
    Accepted,
};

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

    // The openvpn child, a child object of the connector; null before the start and once its object
    // has been released.
    QProcess* process = nullptr;
    // The child ran: its end is an end, not a failure to start (which its error reports).
    bool processRan = false;
    // The loopback port of the management channel; -1 until chosen.
    int managementPort = -1;
    // The management password and its file (the file is gone once openvpn accepted it).
    ManagementPassword password;
    PasswordPhase passwordPhase = PasswordPhase::AwaitingPrompt;
    // Management output of the password exchange that did not end in a line feed yet.
    QByteArray greeting;
    // The end of openvpn's standard output that did not end in a line feed yet.
    QByteArray outputTail;
    // Management output after the password exchange that did not end in a line feed yet.
    QByteArray managementTail;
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
    // The channel reported an error: it may still read Connected while the error is delivered, but it
    // takes nothing any more. Cleared by each new try.
    bool channelBroken = false;

    // Ending the child when the channel cannot.
    StopPhase stopPhase = StopPhase::NotAsked;
    // Set when SIGTERM goes out: a child still running then is killed.
    QDeadlineTimer killDeadline;
};
