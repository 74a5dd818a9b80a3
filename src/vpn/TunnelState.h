#pragma once

#include <QByteArray>

// Where openvpn stands with the tunnel, as its ">STATE:" notifications name it. Stopped: no openvpn
// runs, or none has said anything yet; Unknown: a name this list does not know.
enum class TunnelState
{
    Stopped,
    Connecting,
    Wait,
    Auth,
    AuthPending,
    GetConfig,
    AssignIp,
    AddRoutes,
    Connected,
    Reconnecting,
    Exiting,
    Resolve,
    TcpConnect,
    Unknown,
};

// The state that openvpn's name stands for (exact, upper case); Unknown for any other text.
TunnelState tunnelStateFromName(const QByteArray& name);
// openvpn's name of the state ("CONNECTED"); "STOPPED" and "UNKNOWN" for the two of our own.
const char* tunnelStateName(TunnelState state);
