#pragma once

#include "vpn/TunnelState.h"

#include <QByteArray>
#include <QString>

// One real-time notification of openvpn's management channel that the connector acts on:
//   ">HOLD:Waiting for hold release:N"   openvpn waits for "hold release"; it asks for N seconds of
//                                         pause before it goes on (its own restart back-off)
//   ">STATE:time,NAME,reason,local,remote,..."   the tunnel reached state NAME
//   ">UPDOWN:UP" / ">UPDOWN:DOWN"         the tunnel's up or down event begins; its environment follows
//   ">UPDOWN:ENV,name=value" ... ">UPDOWN:ENV,END"
// Every other line (command replies, ">INFO:", ">LOG:", ...) is of kind None.
struct ManagementNotice
{
    enum class Kind
    {
        None,
        Hold,
        State,
        UpDown,
        UpDownEnv,
        UpDownEnd,
    };
    Kind kind = Kind::None;
    // Hold: the pause openvpn asks for, 0 when it names none; capped at one hour.
    int holdWaitSeconds = 0;
    // State: the state, its name as sent, the reason ("ping-restart", "SIGUSR1", ...) and the
    // tunnel's local address (empty where openvpn gives none). Printable ASCII only, bounded.
    TunnelState state = TunnelState::Unknown;
    QString stateName;
    QString reason;
    QString localAddress;
    // State: when openvpn entered it (seconds since the epoch), 0 where the field is unreadable.
    qint64 since = 0;
    // UpDown: true for "UP". UpDownEnv: the "name=value" text as sent.
    bool up = false;
    QByteArray environment;
};

// Reads one line of the management channel (with or without its line end). Lines come from the
// openvpn child, yet are read as carefully as outside input: over-long fields are cut, control
// characters dropped, numbers bounded.
ManagementNotice parseManagementNotice(const QByteArray& line);
