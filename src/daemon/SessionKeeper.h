#pragma once

#include <QObject>

// Keeps the user's session (IDs and the password) across the service's own restarts, so that a
// crash, `systemctl restart` or a package upgrade does not cost a sign-in: in the service manager's
// descriptor store (memory, never a disk), put there whenever a session opens and removed when it
// ends or the service stops for good.
class SessionKeeper : public QObject
{
    Q_OBJECT
public:
    SessionKeeper();

    // The session an earlier run kept, as the LocalStateHolder; false when none was kept.
    bool restore();
    // Keeps the current session (when there is one), and follows sessions from now on.
    void follow();
    // The service stops for good: nothing is kept.
    void forget();

private slots:
    void on_sessionOpened();
    void on_sessionClosed();

private:
    // The store holds a session of this run's (or the last one's).
    bool m_kept = false;
};
