#include "platform/StayAwake.h"

#include "log/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace platform {

namespace {
const char* const kNoInhibitor = "DvDaemon::init: no sleep inhibitor, the system may sleep: ";
const char* const kInhibitorHeld = "DvDaemon::init: holding an idle sleep inhibitor.";
const char* const kNoSystemBus = "no system bus";

// systemd-logind keeps an idle system awake while the descriptor that Inhibit returns stays open. Only
// idleness is blocked: a suspend that a person asks for goes ahead.
QDBusUnixFileDescriptor* s_inhibitor = nullptr;
} // namespace

void requestStayAwake()
{
    if (s_inhibitor)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        logDebug(QLatin1String(kNoInhibitor) + QLatin1String(kNoSystemBus));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Dravik Daemon")
         << QStringLiteral("A VPN session is active") << QStringLiteral("block");
    // Asked without blocking start-up; the answer arrives on the event loop.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        finished->deleteLater();
        if (reply.isError() || !reply.value().isValid()) {
            logDebug(QLatin1String(kNoInhibitor) + reply.error().message());
            return;
        }
        if (!s_inhibitor) {
            s_inhibitor = new QDBusUnixFileDescriptor(reply.value());
            logDebug(QLatin1String(kInhibitorHeld));
        }
    });
}

} // namespace platform
