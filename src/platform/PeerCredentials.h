#pragma once

#include <QHostAddress>
#include <QtGlobal>

namespace platform {

// The user that owns the other end of a TCP connection made on this machine: the owner of the socket
// whose own address is `peer`:`peerPort` and whose remote end is `local`:`localPort`, looked up for
// exactly that connection. False when no such socket exists or no process holds it any more (a
// socket that its process has closed names no user).
bool tcpPeerUser(const QHostAddress& local, quint16 localPort, const QHostAddress& peer, quint16 peerPort,
                 uint& uid);

} // namespace platform
