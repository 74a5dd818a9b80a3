/*
 * Translates between openvpn's state names and TunnelState, with one table searched in both
 * directions.
 */
#include "vpn/TunnelState.h"

#include <iterator>

namespace {
struct Named
{
    TunnelState state;
    const char* name;
};

// A new enumerator needs an entry here; without one its name is not recognised and it prints as
// "UNKNOWN".
const Named kNames[] = {
    {TunnelState::Stopped, "STOPPED"},
    {TunnelState::Connecting, "CONNECTING"},
    {TunnelState::Wait, "WAIT"},
    {TunnelState::Auth, "AUTH"},
    {TunnelState::AuthPending, "AUTH_PENDING"},
    {TunnelState::GetConfig, "GET_CONFIG"},
    {TunnelState::AssignIp, "ASSIGN_IP"},
    {TunnelState::AddRoutes, "ADD_ROUTES"},
    {TunnelState::Connected, "CONNECTED"},
    {TunnelState::Reconnecting, "RECONNECTING"},
    {TunnelState::Exiting, "EXITING"},
    {TunnelState::Resolve, "RESOLVE"},
    {TunnelState::TcpConnect, "TCP_CONNECT"},
    {TunnelState::Unknown, "UNKNOWN"},
};
} // namespace

TunnelState tunnelStateFromName(const QByteArray& name)
{
    for (const Named& entry : kNames) {
        // Our own two names are never openvpn's.
        if (entry.state == TunnelState::Stopped || entry.state == TunnelState::Unknown)
            continue;
        // Compares the whole name, case included: "CONNECTED" matches, "connected" ends as
        // Unknown.
        if (name == entry.name)
            return entry.state;
    }
    return TunnelState::Unknown;
}

const char* tunnelStateName(TunnelState state)
{
    for (const Named& entry : kNames) {
        if (entry.state == state)
            return entry.name;
    }
    // Reached only for a value that has no entry in the table.
    return "UNKNOWN";
}
