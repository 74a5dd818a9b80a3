#pragma once

#include "vpn/OpenVpnLauncher.h"

#include <memory>

namespace platform {
class ServiceUnit;
}

// openvpn in a service unit of its own, started over systemd's bus: outside the service's control
// group, it runs on while the service restarts, and a later run of the service takes it over. Its
// output goes to the journal (under "dravik-openvpn"); the service follows it through its management
// channel only.
class OpenVpnUnit : public OpenVpnProcess
{
    Q_OBJECT
public:
    // A new run under a fresh name, started by start().
    explicit OpenVpnUnit(QObject* parent);
    // The running unit `name`, taken over.
    OpenVpnUnit(const QString& name, const QStringList& arguments, QObject* parent);
    ~OpenVpnUnit() override;

    // Reads the unit's state as it is now; false when it does not run.
    bool refresh();

    void start(const QString& program, const QStringList& arguments) override;
    QProcess::ProcessState state() const override { return m_state; }
    void terminate() override;
    void kill() override;
    QProcess::ExitStatus exitStatus() const override;
    int exitCode() const override;
    QString name() const override;
    QString tunnelName() const override;
    QStringList arguments() const override { return m_arguments; }
    qint64 processId() const override;

private:
    void follow();
    void on_unitState();
    void setState(QProcess::ProcessState state);

    std::unique_ptr<platform::ServiceUnit> m_unit;
    QStringList m_arguments;
    QProcess::ProcessState m_state = QProcess::NotRunning;
};

class OpenVpnUnitLauncher : public OpenVpnLauncher
{
public:
    bool tunnelOutlivesService() const override { return true; }
    OpenVpnProcess* create(QObject* parent) override;
    QStringList runningTunnels() override;
    OpenVpnProcess* adopt(const QString& name, QObject* parent, QString& error) override;
    bool end(const QString& name, QString& error) override;
};
