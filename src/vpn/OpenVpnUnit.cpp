/*
 * Runs openvpn as a systemd service unit and presents it in QProcess's terms. The launcher makes
 * either a unit under a fresh name, which start() then launches, or one for a running unit, which
 * must pass refresh() before it is handed out. After that the ServiceUnit's signal drives
 * on_unitState(), which maps the unit's state to a QProcess state. Both start() and on_unitState()
 * change m_state through setState(), so listeners hear of real changes only.
 */
#include "vpn/OpenVpnUnit.h"

#include "log/Logger.h"
#include "platform/ServiceUnit.h"

#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <csignal>

namespace {
// Every tunnel unit's name starts so; a later run of the service looks for them by it.
const char* const kUnitPattern = "dravik-openvpn-*.service";
const char* const kUnitName = "dravik-openvpn-%1.service";
const char* const kDescription = "Dravik VPN tunnel (openvpn)";
const char* const kSyslogIdentifier = "dravik-openvpn";
const char* const kCannotStart = "OpenVpnUnit: could not start %1: %2";
const char* const kNotFound = "OpenVpnUnit: no program %1 in PATH";
const char* const kCannotSignal = "OpenVpnUnit: could not signal %1: %2";
// How long systemd gives openvpn after SIGTERM before it kills the unit (the service's own kill
// delay comes first).
const int kStopTimeoutMs = 15000;

// Writes 64 random bits as 16 lower-case hex digits, padded with zeros: 255 gives
// "dravik-openvpn-00000000000000ff.service". The result has to match kUnitPattern, or
// runningTunnels() would not find the unit, and the name check in TunnelNotes, or the notes could
// not be read back.
QString freshUnitName()
{
    return QString::fromLatin1(kUnitName).arg(QRandomGenerator::system()->generate64(), 16, 16,
                                              QLatin1Char('0'));
}
} // namespace

OpenVpnUnit::OpenVpnUnit(QObject* parent)
    : OpenVpnProcess(parent), m_unit(std::make_unique<platform::ServiceUnit>(freshUnitName()))
{
    follow();
}

// m_state begins as NotRunning here too, although the unit may be running; it changes once the
// unit reports its state to on_unitState().
OpenVpnUnit::OpenVpnUnit(const QString& name, const QStringList& arguments, QObject* parent)
    : OpenVpnProcess(parent), m_unit(std::make_unique<platform::ServiceUnit>(name)), m_arguments(arguments)
{
    follow();
}

// Defined here because the header only declares ServiceUnit, and unique_ptr needs the complete
// type to delete it.
OpenVpnUnit::~OpenVpnUnit() = default;

bool OpenVpnUnit::refresh()
{
    return m_unit->refresh();
}

void OpenVpnUnit::follow()
{
    connect(m_unit.get(), &platform::ServiceUnit::sig_stateChanged, this, &OpenVpnUnit::on_unitState);
}

void OpenVpnUnit::start(const QString& program, const QStringList& arguments)
{
    m_arguments = arguments;
    // Announced before anything can fail, so that a failure shows as Starting, error, NotRunning.
    // Without it the final setState(NotRunning) would find the state unchanged and emit nothing.
    setState(QProcess::Starting);
    // An absolute path is used as it stands; findExecutable() returns an empty string when PATH
    // has no such program.
    const QString path = QDir::isAbsolutePath(program) ? program : QStandardPaths::findExecutable(program);
    platform::Error error;
    if (path.isEmpty()) {
        error = platform::Error::message(QString::fromLatin1(kNotFound).arg(program));
    } else {
        platform::TunnelUnitSettings settings;
        settings.name = m_unit->name();
        settings.command = QStringList{path} + arguments;
        settings.description = QLatin1String(kDescription);
        settings.syslogIdentifier = QLatin1String(kSyslogIdentifier);
        settings.stopTimeoutMs = kStopTimeoutMs;
        // On success the state is left to on_unitState(); a failure shares the report below with a
        // program that was not found.
        if (m_unit->start(settings, error))
            return;
    }
    logError(QString::fromLatin1(kCannotStart).arg(m_unit->name(), error.text));
    emit sig_errorOccurred(QProcess::FailedToStart);
    setState(QProcess::NotRunning);
}

void OpenVpnUnit::on_unitState()
{
    switch (m_unit->state()) {
    case platform::ServiceUnit::State::Starting:
        setState(QProcess::Starting);
        return;
    case platform::ServiceUnit::State::Running:
        setState(QProcess::Running);
        return;
    case platform::ServiceUnit::State::Ended:
        // The errors below are emitted before setState() can filter a repeated state, so a second
        // report of the same end, or one after a failed start, has to stop here.
        if (m_state == QProcess::NotRunning)
            return;
        // As a child's: an error first when it never ran or was killed by a signal, then its end.
        if (!m_unit->ran())
            emit sig_errorOccurred(QProcess::FailedToStart);
        else if (m_unit->endedBySignal())
            emit sig_errorOccurred(QProcess::Crashed);
        setState(QProcess::NotRunning);
        return;
    }
}

void OpenVpnUnit::setState(QProcess::ProcessState state)
{
    if (state == m_state)
        return;
    // Stored before the signal, so that a slot calling state() sees the new value.
    m_state = state;
    emit sig_stateChanged(state);
}

// Only sends the signal: m_state stays as it is until the unit reports its end, and a failure to
// send is logged without a state change.
void OpenVpnUnit::terminate()
{
    platform::Error error;
    if (!m_unit->kill(SIGTERM, error))
        logError(QString::fromLatin1(kCannotSignal).arg(m_unit->name(), error.text));
}

void OpenVpnUnit::kill()
{
    platform::Error error;
    if (!m_unit->kill(SIGKILL, error))
        logError(QString::fromLatin1(kCannotSignal).arg(m_unit->name(), error.text));
}

QProcess::ExitStatus OpenVpnUnit::exitStatus() const
{
    return m_unit->endedBySignal() ? QProcess::CrashExit : QProcess::NormalExit;
}

int OpenVpnUnit::exitCode() const
{
    return m_unit->exitCode();
}

QString OpenVpnUnit::name() const
{
    return QStringLiteral("unit ") + tunnelName();
}

QString OpenVpnUnit::tunnelName() const
{
    return m_unit->name();
}

qint64 OpenVpnUnit::processId() const
{
    return m_unit->mainPid();
}

OpenVpnProcess* OpenVpnUnitLauncher::create(QObject* parent)
{
    return new OpenVpnUnit(parent);
}

// An error is logged, not returned, so a caller cannot tell a failed query from an empty list
// except by the log.
QStringList OpenVpnUnitLauncher::runningTunnels()
{
    platform::Error error;
    const QStringList names = platform::ServiceUnit::runningUnits(QLatin1String(kUnitPattern), error);
    if (!error.text.isEmpty())
        logError(error.text);
    return names;
}

OpenVpnProcess* OpenVpnUnitLauncher::adopt(const QString& name, QObject* parent, QString& error)
{
    // The original arguments are not known here, so arguments() of a unit taken over is empty.
    auto* unit = new OpenVpnUnit(name, QStringList(), parent);
    if (unit->refresh())
        return unit;
    delete unit;
    error = QStringLiteral("it no longer runs");
    return nullptr;
}

// Works by name alone, without an OpenVpnUnit object, so no state signal of this class reports the
// end.
bool OpenVpnUnitLauncher::end(const QString& name, QString& error)
{
    platform::Error failure;
    if (platform::ServiceUnit::stopUnit(name, failure))
        return true;
    error = failure.text;
    return false;
}
