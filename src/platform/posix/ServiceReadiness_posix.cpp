#include "platform/ServiceReadiness.h"

#include <systemd/sd-daemon.h>

namespace platform {

// sd_notify does nothing without NOTIFY_SOCKET; the socket stays in the environment (unset = 0) so
// that the restarted process of a later start gets it afresh from systemd anyway.
void notifyServiceReady()
{
    sd_notify(0, "READY=1\nSTATUS=Serving the client channel on 127.0.0.1:8712");
}

void notifyServiceStopping()
{
    sd_notify(0, "STOPPING=1");
}

QProcessEnvironment environmentForChild()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    return environment;
}

} // namespace platform
