#pragma once

#include "vpn/OpenVpnLauncher.h"

class QProcess;

// openvpn as a child process of the service, ending with it.
class OpenVpnChild : public OpenVpnProcess
{
    Q_OBJECT
public:
    explicit OpenVpnChild(QObject* parent);

    void start(const QString& program, const QStringList& arguments) override;
    QProcess::ProcessState state() const override;
    void terminate() override;
    void kill() override;
    QProcess::ExitStatus exitStatus() const override;
    int exitCode() const override;
    QString name() const override;
    QStringList arguments() const override;
    qint64 processId() const override;
    QProcess* childProcess() override { return m_process; }

private:
    QProcess* m_process;
};

// Children only: nothing outlives the service, nothing is found again.
class OpenVpnChildLauncher : public OpenVpnLauncher
{
public:
    bool tunnelOutlivesService() const override { return false; }
    OpenVpnProcess* create(QObject* parent) override;
    QStringList runningTunnels() override { return {}; }
    OpenVpnProcess* adopt(const QString& name, QObject* parent, QString& error) override;
    bool end(const QString& name, QString& error) override;
};
