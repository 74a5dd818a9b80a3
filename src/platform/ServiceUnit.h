#pragma once

#include "platform/Error.h"

#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace platform {

// A program that systemd runs as a service unit of its own, started over the system bus
// (StartTransientUnit) rather than as a child of the caller: it lives in its own control group and
// outlives the caller. The confinement is the tunnel's (see the property table in the
// implementation): what openvpn needs to make its tun device, addresses and routes, nothing else.
struct TunnelUnitSettings
{
    // "<name>.service", unique per run.
    QString name;
    // The program (absolute path) and its arguments.
    QStringList command;
    QString description;
    // What its output is logged under in the journal.
    QString syslogIdentifier;
    // How long systemd waits after SIGTERM before it kills what is left of the unit.
    int stopTimeoutMs = 10000;
};

// One unit as systemd reports it: where it stands and how its main process ended. The watch follows
// the unit's signals on the system bus; nothing is polled.
class ServiceUnit : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        // Loaded, its start under way.
        Starting,
        // Its main process runs (systemd's "active", "reloading" and "deactivating").
        Running,
        // Ended, failed or gone.
        Ended,
    };

    // Follows the unit `name`; call start() or refresh() next.
    explicit ServiceUnit(const QString& name, QObject* parent = nullptr);
    ~ServiceUnit() override;

    // Whether systemd's manager answers on the system bus, so that units can be started there.
    static bool managerAvailable();
    // The units whose names match `pattern` (systemd's glob) and that have not ended.
    static QStringList runningUnits(const QString& pattern, Error& error);
    // Asks systemd to stop `name` (SIGTERM, then SIGKILL after its stop time-out); true once asked.
    static bool stopUnit(const QString& name, Error& error);
    // Whether the unit that runs this process is being stopped to be started again (systemctl
    // restart, a package upgrade), as opposed to a stop of its own. False where systemd does not run
    // it or cannot tell.
    static bool ownStopIsRestart();

    // Starts the unit; false with `error` when systemd refuses it. Its states follow as signals.
    bool start(const TunnelUnitSettings& settings, Error& error);
    // Reads the unit's state as it is now (for a unit that runs already); false when it is gone.
    bool refresh();

    QString name() const { return m_name; }
    State state() const { return m_state; }
    // The main process, 0 when none runs.
    qint64 mainPid() const { return m_mainPid; }
    // Whether the main process ever ran (a unit whose program could not be executed never did).
    bool ran() const { return m_ran; }
    // How the main process ended: by a signal (its number in exitCode()) or with an exit code.
    bool endedBySignal() const { return m_endedBySignal; }
    int exitCode() const { return m_exitCode; }

    // Sends `signal` to the unit's main process; false with `error`.
    bool kill(int signal, Error& error);

signals:
    void sig_stateChanged(platform::ServiceUnit::State state);

private slots:
    void on_propertiesChanged(const QString& interface, const QVariantMap& changed,
                              const QStringList& invalidated);
    void on_unitRemoved(const QString& name, const QDBusObjectPath& path);

private:
    void watch();
    void unwatch();
    void noteActiveState(const QString& activeState);
    void confirmEnd();
    void noteExit(const QVariantMap& properties);
    void setState(State state);

    QString m_name;
    QString m_path;
    bool m_watching = false;
    State m_state = State::Ended;
    qint64 m_mainPid = 0;
    bool m_ran = false;
    // The unit was seen starting or running: an inactive state from now on is its end.
    bool m_seenStart = false;
    bool m_endedBySignal = false;
    int m_exitCode = 0;
};

} // namespace platform
