#pragma once

#include <QProcessEnvironment>

namespace platform {

// Tells the service manager how the service is doing, when it started the service and waits for
// word (systemd's Type=notify); nothing otherwise.
// The service is ready: it serves its client channel.
void notifyServiceReady();
// The service has been asked to stop and is stopping.
void notifyServiceStopping();
// The environment for a child the service starts (openvpn): the service's own, without the service
// manager's notification socket, which only the service itself may speak on.
QProcessEnvironment environmentForChild();

} // namespace platform
