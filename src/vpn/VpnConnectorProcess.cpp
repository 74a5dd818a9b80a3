// The process members of the VpnConnector: starting the openvpn of one attempt (a child, or a unit of
// its own), its command line, its signals and the release of its process object.
#include "vpn/VpnConnector.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "store/DataStore.h"
#include "vpn/ManagementChannel.h"

#include <QDir>
#include <QTimer>

namespace {
const char* const kStarting = "Starting VPN process: with args ";
const char* const kProcessState = "QProcessStateChanged: new state ";
const char* const kUnknownProcessError = "VpnConnector: qprocess crashed for unknown reasons.";
const char* const kProcessCrashed = "VpnConnector: qprocess crashed ";
const char* const kErrorSource = "VpnConnector::on_processError";
const char* const kUnknownErrorMessage = "VpnConnector::on_processError unknown error";
const char* const kStdout = "Received from OVPN process stdout: ";
const char* const kStderr = "Received from OVPN process stderr: ";
const char* const kCleaningUp = "Cleaning up OVPN's QProcess...";
const char* const kEnded = "VpnConnector: OVPN process ended with exit code %1";
const char* const kEndedBySignal = "VpnConnector: OVPN process ended by signal %1";

// Where a tunnel that outlives the service keeps its management password, beside its notes.
const char* const kKeptPasswordFile = "tunnel-management.pw";

const char* const kLoopback = "127.0.0.1";
const char* const kServerPort = "28282";
} // namespace

std::unique_ptr<VpnAttempt> VpnConnector::newAttempt() const
{
    return std::make_unique<VpnAttempt>(m_settings.managementLimitMs, m_settings.connectRetryFirstDelayMs,
                                        m_settings.connectRetryLongestDelayMs);
}

void VpnConnector::startProcess()
{
    // A new attempt replaces the last one whole: nothing of an earlier child carries over, not even a
    // release still due for the last child's restart hold.
    m_holdTimer->stop();
    m_attempt = newAttempt();
    VpnAttempt& attempt = *m_attempt;

    // Kept in the attempt before anything can emit: the handlers of signals that start() delivers at
    // once run the tick, which must see this attempt.
    OpenVpnProcess* process = m_settings.launcher->create(this);
    attempt.process = process;
    followProcess(process);

    attempt.managementPort = m_settings.findFreePort();
    // A password file that cannot be written makes openvpn refuse to start; that attempt then ends
    // like any other failed one. A tunnel that outlives the service keeps it beside its notes.
    if (tunnelsOutliveService())
        attempt.password.createKept(QDir(tunnelStateFolder()).filePath(QLatin1String(kKeptPasswordFile)));
    else
        attempt.password.create();
    m_channel->reset(attempt.password.password());

    QStringList arguments;
    buildArguments(arguments);
    logInfo(QLatin1String(kStarting) + arguments.join(QLatin1Char(' ')));
    noteTunnel();
    process->start(m_settings.program, arguments);
}

void VpnConnector::followProcess(OpenVpnProcess* process)
{
    connect(process, &OpenVpnProcess::sig_stateChanged, this, &VpnConnector::on_processStateChanged);
    connect(process, &OpenVpnProcess::sig_errorOccurred, this, &VpnConnector::on_processError);
    connect(process, &OpenVpnProcess::sig_standardError, this,
            &VpnConnector::on_processReadyReadStandardError);
    connect(process, &OpenVpnProcess::sig_standardOutput, this,
            &VpnConnector::on_processReadyReadStandardOutput);
}

void VpnConnector::buildArguments(QStringList& list)
{
    DataStore* store = DataStore::instance();
    list << QStringLiteral("--management-hold") << QStringLiteral("--management") << QLatin1String(kLoopback)
         << QString::number(m_attempt->managementPort) << m_attempt->password.filePath()
         << QStringLiteral("--client") << QStringLiteral("--dev") << QStringLiteral("tun")
         << QStringLiteral("--proto") << QStringLiteral("udp") << QStringLiteral("--remote") << m_remoteHost
         << QLatin1String(kServerPort) << QStringLiteral("--resolv-retry") << QStringLiteral("infinite")
         << QStringLiteral("--nobind") << QStringLiteral("--persist-key") << QStringLiteral("--persist-tun")
         << QStringLiteral("--ca") << store->caCertificatePath() << QStringLiteral("--cert")
         << store->clientCertificatePath() << QStringLiteral("--key")
         << store->clientKeyPath()
         // The server's certificate must carry key usage and the extended key usage "TLS Web Server
         // Authentication", as every real PKI issues them (openvpn 2.6 deprecates the old Netscape type
         // check, which also let through certificates without any usage).
         << QStringLiteral("--remote-cert-tls") << QStringLiteral("server") << QStringLiteral("--comp-lzo")
         << QStringLiteral("--verb")
         << QStringLiteral("3")
         // What the server pushed comes over the management channel with each up and down event, also
         // after openvpn's own restarts; no script runs.
         << QStringLiteral("--management-up-down") << QStringLiteral("--up-restart");
}

void VpnConnector::cleanupProcess()
{
    OpenVpnProcess* process = m_attempt->process;
    if (!process)
        return;
    logDebug(QLatin1String(kCleaningUp));
    disconnect(process, nullptr, this, nullptr);
    process->deleteLater();
    m_attempt->process = nullptr;
    // A kept file goes with the tunnel's notes.
    if (!tunnelsOutliveService())
        m_attempt->password.removeFile();
}

void VpnConnector::on_processStateChanged(QProcess::ProcessState newState)
{
    logDebug(QLatin1String(kProcessState) + QString::number(int(newState)));
    if (newState == QProcess::Running)
        m_attempt->processRan = true;
    else if (newState == QProcess::NotRunning)
        noteProcessEnded();
    on_timerTick();
}

// How the child ended is logged, with its exit code or the signal that ended it (QProcess gives the
// signal's number as the exit code of a crash). An end that nobody asked for (openvpn exiting on its
// own, killed from outside) is a failure of the attempt, restarted as the back-off says.
void VpnConnector::noteProcessEnded()
{
    OpenVpnProcess* process = m_attempt->process;
    if (!process || !m_attempt->processRan)
        return;
    const QString how = process->exitStatus() == QProcess::CrashExit
                            ? QString::fromLatin1(kEndedBySignal).arg(process->exitCode())
                            : QString::fromLatin1(kEnded).arg(process->exitCode());
    const bool asked = m_terminating && m_attempt->stopPhase != StopPhase::NotAsked;
    if (asked || m_disconnectRequested) {
        logInfo(how);
        return;
    }
    logError(how);
    m_terminating = true;
}

void VpnConnector::on_processError(QProcess::ProcessError error)
{
    if (error == QProcess::UnknownError) {
        logError(QLatin1String(kUnknownProcessError));
        CustomErrorHandler::instance()->handle(new DVCustomException(kErrorSource, kUnknownErrorMessage));
    }
    logError(QLatin1String(kProcessCrashed) + QString::number(int(error)));
    m_terminating = true;
    on_timerTick();
}

void VpnConnector::on_processReadyReadStandardError(const QByteArray& output)
{
    if (!m_attempt->process)
        return;
    logDebug(QLatin1String(kStderr) + QString::fromUtf8(output));
}

void VpnConnector::on_processReadyReadStandardOutput(const QByteArray& output)
{
    if (!m_attempt->process)
        return;
    logDebug(QLatin1String(kStdout) + QString::fromUtf8(output));
    noteManagementListening(output);
}
