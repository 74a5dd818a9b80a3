/*
 * Runs openvpn in a QProcess and passes its state changes, errors and output on as the signals of
 * OpenVpnProcess. The launcher at the end creates such children; as it keeps no tunnels outside
 * the service, adopting or ending one by name fails with an error text. The QProcess has the
 * OpenVpnChild as its parent and is deleted with it.
 */
#include "vpn/OpenVpnChild.h"

#include "platform/ServiceReadiness.h"

#include <QProcess>

OpenVpnChild::OpenVpnChild(QObject* parent) : OpenVpnProcess(parent), m_process(new QProcess(this))
{
    connect(m_process, &QProcess::stateChanged, this, &OpenVpnProcess::sig_stateChanged);
    connect(m_process, &QProcess::errorOccurred, this, &OpenVpnProcess::sig_errorOccurred);
    // Reading empties the buffer, so each piece is emitted once. A piece can end in the middle of
    // a line, which receivers have to allow for.
    connect(m_process, &QProcess::readyReadStandardOutput, this,
            [this] { emit sig_standardOutput(m_process->readAllStandardOutput()); });
    connect(m_process, &QProcess::readyReadStandardError, this,
            [this] { emit sig_standardError(m_process->readAllStandardError()); });
}

void OpenVpnChild::start(const QString& program, const QStringList& arguments)
{
    // Not systemd's notification socket: openvpn would send its own status there, which systemd
    // refuses (and logs) for any process but the service's main one.
    m_process->setProcessEnvironment(platform::environmentForChild());
    // Returns before the program runs; success or failure to start arrives through the state and
    // error signals.
    m_process->start(program, arguments, QIODevice::ReadWrite);
}

QProcess::ProcessState OpenVpnChild::state() const
{
    return m_process->state();
}

void OpenVpnChild::terminate()
{
    m_process->terminate();
}

void OpenVpnChild::kill()
{
    m_process->kill();
}

QProcess::ExitStatus OpenVpnChild::exitStatus() const
{
    return m_process->exitStatus();
}

int OpenVpnChild::exitCode() const
{
    return m_process->exitCode();
}

QString OpenVpnChild::name() const
{
    // QProcess gives 0 while nothing runs, so the name is "process 0" before the start and after
    // the end.
    return QStringLiteral("process %1").arg(m_process->processId());
}

QStringList OpenVpnChild::arguments() const
{
    return m_process->arguments();
}

qint64 OpenVpnChild::processId() const
{
    return m_process->processId();
}

OpenVpnProcess* OpenVpnChildLauncher::create(QObject* parent)
{
    // The parent owns the new object; with a null parent the caller has to delete it.
    return new OpenVpnChild(parent);
}

OpenVpnProcess* OpenVpnChildLauncher::adopt(const QString& name, QObject*, QString& error)
{
    error = QStringLiteral("no tunnel named %1 runs outside the service").arg(name);
    return nullptr;
}

bool OpenVpnChildLauncher::end(const QString& name, QString& error)
{
    error = QStringLiteral("no tunnel named %1 runs outside the service").arg(name);
    return false;
}

std::unique_ptr<OpenVpnLauncher> childOpenVpnLauncher()
{
    return std::make_unique<OpenVpnChildLauncher>();
}
