#pragma once

#include <QString>

// A VPN server address goes onto the openvpn command line as the value of "--remote": it must be a
// host name or an IP literal (letters, digits, ".", "-", ":"), must not start with "-" (it would read
// as an option) and must not exceed 253 characters. The empty address is not one.
bool isValidVpnServerAddress(const QString& address);
