#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// One run of openvpn, wherever it runs: a child of the service (OpenVpnChild), or a service unit of
// its own that outlives the service (OpenVpnUnit). The connector sees the same states, errors and
// ends from both, in QProcess's terms, and ends either the same way.
class OpenVpnProcess : public QObject
{
    Q_OBJECT
public:
    explicit OpenVpnProcess(QObject* parent) : QObject(parent) {}

    // Starts `program` (a bare name is looked up in PATH) with `arguments`. What follows comes as
    // signals, some of them before this returns.
    virtual void start(const QString& program, const QStringList& arguments) = 0;
    virtual QProcess::ProcessState state() const = 0;
    // SIGTERM, and SIGKILL: the end is reported as for any other end.
    virtual void terminate() = 0;
    virtual void kill() = 0;
    // How the last run ended: a normal exit with its code, or a crash with the signal's number.
    virtual QProcess::ExitStatus exitStatus() const = 0;
    virtual int exitCode() const = 0;

    // What this run is called in log lines ("process 1234", "unit dravik-openvpn-....service").
    virtual QString name() const = 0;
    // The name by which a later service finds this run again; empty for a child, which ends with the
    // service.
    virtual QString tunnelName() const { return QString(); }
    // The program's arguments as started.
    virtual QStringList arguments() const = 0;
    virtual qint64 processId() const = 0;
    // The QProcess of a child; null for a run outside the service.
    virtual QProcess* childProcess() { return nullptr; }

signals:
    void sig_stateChanged(QProcess::ProcessState newState);
    void sig_errorOccurred(QProcess::ProcessError error);
    // openvpn's own output, where the service reads it (a child's standard output and error).
    void sig_standardOutput(const QByteArray& output);
    void sig_standardError(const QByteArray& output);
};
