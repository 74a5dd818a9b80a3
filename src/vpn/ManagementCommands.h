#pragma once

// The management command that ends openvpn, and the line logged when a command cannot be sent; the
// teardown and the channel code of the VpnConnector both use them.
namespace ManagementCommands {
constexpr const char* kSigterm = "signal SIGTERM";
constexpr const char* kChannelClosed = "OVPN control socket closed, not sending management command: ";
} // namespace ManagementCommands
