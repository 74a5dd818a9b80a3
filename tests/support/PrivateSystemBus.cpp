/*
 * Runs dbus-daemon on a socket in a temporary folder, reads the address it prints and exports that
 * through the environment. The wait for output in start() matters, as the address is known only
 * once the daemon has printed it.
 */
#include "PrivateSystemBus.h"

PrivateSystemBus::~PrivateSystemBus()
{
    if (m_bus.state() != QProcess::NotRunning) {
        // Terminating asks for an orderly exit, given up to five seconds.
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }
}

bool PrivateSystemBus::start(QString& error)
{
    if (!m_dir.isValid()) {
        error = QStringLiteral("no temporary folder for the bus");
        return false;
    }
    // A socket file, not an abstract name: abstract names belong to one network namespace.
    m_bus.start(QStringLiteral("dbus-daemon"),
                {"--session", "--nofork", "--print-address", "--address=unix:path=" + m_dir.filePath("bus")});
    if (!m_bus.waitForStarted(5000) || !m_bus.waitForReadyRead(5000)) {
        error = QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString();
        return false;
    }
    m_address = QString::fromLatin1(m_bus.readLine().trimmed());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toLatin1());
    return true;
}
