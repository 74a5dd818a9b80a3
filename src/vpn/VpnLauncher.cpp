// The launcher members of the VpnConnector: the openvpn child of one attempt.
#include "vpn/VpnConnector.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/Logger.h"
#include "store/DataStore.h"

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

const char* const kLoopback = "127.0.0.1";
const char* const kServerPort = "28282";
} // namespace

void VpnConnector::startProcess()
{
    // Kept in the field before anything can emit: the handlers of signals that start() delivers at
    // once run the tick, which must see this attempt.
    auto* process = new QProcess(this);
    // One QProcess serves one attempt. The parent `this` frees it at the latest with the
    // connector, while cleanupProcess() normally lets it go earlier.
    m_process = process;
    connect(process, &QProcess::stateChanged, this, &VpnConnector::on_processStateChanged);
    connect(process, &QProcess::errorOccurred, this, &VpnConnector::on_processError);
    connect(process, &QProcess::readyReadStandardError, this,
            &VpnConnector::on_processReadyReadStandardError);
    connect(process, &QProcess::readyReadStandardOutput, this,
            &VpnConnector::on_processReadyReadStandardOutput);

    // Chosen before buildArguments() runs, which puts this number on openvpn's command line.
    m_managementPort = m_settings.findFreePort();
    // From here to m_killSent the state of the previous attempt is wiped. It has to be done before
    // start(), because a tick run from within start() would otherwise judge the new process by old
    // flags and deadlines.
    m_greeting.clear();
    m_passwordPrompted = false;
    m_passwordSent = false;
    m_passwordAccepted = false;
    m_managementDeadline = QDeadlineTimer(m_settings.managementLimitMs);
    m_nextConnectAttempt = QDeadlineTimer();
    m_connectRetry.restart();
    m_outputTail.clear();
    m_connectOutcomePending = false;
    m_sigtermSent = false;
    m_killSent = false;
    // A password file that cannot be written makes openvpn refuse to start; that attempt then ends
    // like any other failed one.
    m_password.create();

    QStringList arguments;
    // Needs the port and the password file from above, as it copies both into the list.
    buildArguments(arguments);
    logInfo(QLatin1String(kStarting) + arguments.join(QLatin1Char(' ')));
    process->start(m_settings.program, arguments, QIODevice::ReadWrite);
}

// Appends to the list, one entry for each option and each value. QProcess passes the entries on
// without a shell, so a path with blanks needs no quotes.
void VpnConnector::buildArguments(QStringList& list)
{
    DataStore* store = DataStore::instance();
    // "--management" takes three values: address, port and password file. "--management-hold"
    // keeps openvpn waiting until a client of that port releases it.
    list << QStringLiteral("--management-hold") << QStringLiteral("--management") << QLatin1String(kLoopback)
         << QString::number(m_managementPort) << m_password.filePath() << QStringLiteral("--client")
         << QStringLiteral("--dev") << QStringLiteral("tun") << QStringLiteral("--proto")
         << QStringLiteral("udp") << QStringLiteral("--remote") << m_remoteHost << QLatin1String(kServerPort)
         << QStringLiteral("--resolv-retry") << QStringLiteral("infinite") << QStringLiteral("--nobind")
         << QStringLiteral("--persist-key") << QStringLiteral("--persist-tun") << QStringLiteral("--ca")
         << store->caCertificatePath() << QStringLiteral("--cert") << store->clientCertificatePath()
         << QStringLiteral("--key") << store->clientKeyPath() << QStringLiteral("--ns-cert-type")
         << QStringLiteral("server") << QStringLiteral("--comp-lzo") << QStringLiteral("--verb")
         << QStringLiteral("3");
}

void VpnConnector::cleanupProcess()
{
    // Without a process there is nothing to undo, so a second call does nothing.
    if (!m_process)
        return;
    logDebug(QLatin1String(kCleaningUp));
    // Cut off first, so that late signals of this process cannot run the tick for a later attempt.
    // deleteLater() keeps the object alive until the event loop runs again, which allows a call
    // from within one of its own signals.
    disconnect(m_process, nullptr, this, nullptr);
    m_process->deleteLater();
    m_process = nullptr;
    m_password.removeFile();
}

void VpnConnector::on_processStateChanged(QProcess::ProcessState newState)
{
    logDebug(QLatin1String(kProcessState) + QString::number(int(newState)));
    on_timerTick();
}

void VpnConnector::on_processError(QProcess::ProcessError error)
{
    // An unknown error is reported in addition and then takes the same path as the others: it also
    // logs its number, 5, and ends the attempt.
    if (error == QProcess::UnknownError) {
        logError(QLatin1String(kUnknownProcessError));
        CustomErrorHandler::instance()->handle(new DVCustomException(kErrorSource, kUnknownErrorMessage));
    }
    logError(QLatin1String(kProcessCrashed) + QString::number(int(error)));
    // Set before the tick, which is run at once to act on it.
    m_terminating = true;
    on_timerTick();
}

void VpnConnector::on_processReadyReadStandardError()
{
    if (!m_process)
        return;
    logDebug(QLatin1String(kStderr) + QString::fromUtf8(m_process->readAllStandardError()));
}

void VpnConnector::on_processReadyReadStandardOutput()
{
    if (!m_process)
        return;
    // Reading empties the buffer. One read can hold part of a line or several lines, and the raw
    // bytes are passed on undecoded.
    const QByteArray output = m_process->readAllStandardOutput();
    logDebug(QLatin1String(kStdout) + QString::fromUtf8(output));
    noteManagementListening(output);
}
