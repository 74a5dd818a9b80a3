#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A message bus of the test's own in place of the system bus: dbus-daemon with the session bus's
// configuration (anyone may own any name), its address in DBUS_SYSTEM_BUS_ADDRESS for this process
// and the programs it starts. start() must come before anything in the process has used the system
// bus. The bus ends with the object.
class PrivateSystemBus
{
public:
    PrivateSystemBus() = default;
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // False with `error` when dbus-daemon is missing or does not start.
    bool start(QString& error);
    QString address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
};
