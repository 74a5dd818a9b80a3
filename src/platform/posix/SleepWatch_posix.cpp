// Suspend and resume through systemd-logind on the system bus: its PrepareForSleep signal, and a
// "delay" inhibitor on sleep, which lets a suspend wait until the holder has noted it (at most
// logind's InhibitDelayMaxSec) and never refuses it.
#include "platform/SleepWatch.h"

#include "log/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace platform {

namespace {
const char* const kService = "org.freedesktop.login1";
const char* const kPath = "/org/freedesktop/login1";
const char* const kManager = "org.freedesktop.login1.Manager";

const char* const kNoWatch = "SleepWatch: not following suspend and resume: ";
const char* const kNoSystemBus = "no system bus";
const char* const kNoLock = "SleepWatch: no sleep delay lock: ";
const char* const kLockHeld = "SleepWatch: holding a sleep delay lock";
const char* const kSuspending = "SleepWatch: the system is going to sleep";
const char* const kResumed = "SleepWatch: the system resumed";
} // namespace

struct SleepWatch::Lock
{
    QDBusUnixFileDescriptor descriptor;
};

SleepWatch::SleepWatch(QObject* parent) : QObject(parent) {}

SleepWatch::~SleepWatch()
{
    stop();
}

bool SleepWatch::holdsLock() const
{
    return m_lock != nullptr;
}

void SleepWatch::start()
{
    if (m_watching)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        logDebug(QLatin1String(kNoWatch) + QLatin1String(kNoSystemBus));
        return;
    }
    if (!bus.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kManager),
                     QStringLiteral("PrepareForSleep"), this, SLOT(on_prepareForSleep(bool)))) {
        logDebug(QLatin1String(kNoWatch) + bus.lastError().message());
        return;
    }
    m_watching = true;
    takeLock();
}

void SleepWatch::stop()
{
    if (!m_watching)
        return;
    m_watching = false;
    QDBusConnection::systemBus().disconnect(QLatin1String(kService), QLatin1String(kPath),
                                            QLatin1String(kManager), QStringLiteral("PrepareForSleep"), this,
                                            SLOT(on_prepareForSleep(bool)));
    releaseLock();
}

void SleepWatch::on_prepareForSleep(bool suspending)
{
    if (!m_watching)
        return;
    if (suspending) {
        logInfo(QLatin1String(kSuspending));
        emit sig_suspending();
        // Noted: the suspend may go on.
        releaseLock();
        return;
    }
    logInfo(QLatin1String(kResumed));
    takeLock();
    emit sig_resumed();
}

void SleepWatch::takeLock()
{
    if (m_lock)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kManager), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Dravik Daemon")
         << QStringLiteral("Bringing the VPN tunnel back after the resume") << QStringLiteral("delay");
    const int request = ++m_lockRequest;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request](QDBusPendingCallWatcher* done) {
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
                done->deleteLater();
                // Stopped, released or asked again meanwhile: this answer is no longer wanted, and the
                // descriptor closes with the reply.
                if (request != m_lockRequest || !m_watching || m_lock)
                    return;
                if (reply.isError() || !reply.value().isValid()) {
                    logDebug(QLatin1String(kNoLock) + reply.error().message());
                    return;
                }
                m_lock = std::make_unique<Lock>();
                m_lock->descriptor = reply.value();
                logDebug(QLatin1String(kLockHeld));
            });
}

void SleepWatch::releaseLock()
{
    ++m_lockRequest;
    // logind lets the suspend go on once the descriptor is closed.
    m_lock.reset();
}

} // namespace platform
