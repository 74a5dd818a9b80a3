#pragma once

#include "PrivateSystemBus.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QObject>
#include <QString>

// A private message bus with a stand-in for systemd-logind's manager on it: it hands out inhibitor
// locks (the read end of a pipe stays here, so a lock's release shows as the pipe's hang-up) and
// sends PrepareForSleep on request. start() points this process's system bus at it
// (DBUS_SYSTEM_BUS_ADDRESS): call it before anything in the process has used the system bus.
class LogindStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Inhibitor
    {
        QString what;
        QString mode;
        int readEnd = -1;
    };

    LogindStandIn();
    ~LogindStandIn() override;

    bool start(QString& error);
    // The locks asked for so far, oldest first.
    const QList<Inhibitor>& inhibitors() const { return m_inhibitors; }
    // Whether the holder has let the lock go (every copy of its descriptor closed).
    static bool released(const Inhibitor& inhibitor);
    void sendPrepareForSleep(bool suspending);

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode);

private:
    PrivateSystemBus m_bus;
    QString m_connectionName;
    QList<Inhibitor> m_inhibitors;
};
