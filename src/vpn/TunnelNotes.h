#pragma once

#include "vpn/PushedOptions.h"

#include <QString>

// What a later run of the service needs to take over a tunnel that outlives the service: where its
// openvpn runs, how to reach and authenticate on its management channel, the server, whose session
// it belongs to, and what the server pushed (applied beside openvpn). Kept in the state folder,
// readable by the service's user only, written before openvpn starts and removed with the tunnel.
struct TunnelNotes
{
    // The tunnel's name (its service unit).
    QString tunnel;
    int managementPort = -1;
    QString passwordFile;
    QString server;
    // The client ID of the session that wanted the tunnel.
    int clientId = 0;
    // The device, DNS and gateway as the last up event gave them (empty before it).
    PushedOptions pushed;

    // Reads the notes of `folder`; false when there are none or they are unusable (the file is
    // taken as outside input: every value is checked).
    static bool read(const QString& folder, TunnelNotes& notes);
    // Writes them, readable by the owner only; false with `error`.
    bool write(const QString& folder, QString& error) const;
    static void remove(const QString& folder);
    static QString filePath(const QString& folder);
};
