#pragma once

#include <QObject>
#include <QString>

// Process-wide signal hub: whoever learns something publishes it here, whoever acts on it
// connects here, and neither knows the other.
class EventAggregator : public QObject
{
    Q_OBJECT
public:
    static EventAggregator* instance();

    void publishStateChanged();
    void publishAuthSucceeded();
    void publishAuthFailed(int code);
    void publishLogOffRequested();
    void publishMainWinDisabled(bool enable);
    void publishReconnectAll();
    void publishRaiseDialogs();
    void publishUpdateAvailable(QString update);
    // A user session began (a sign-in, or a session the service took with it at start), or ended.
    void publishSessionOpened();
    void publishSessionClosed();
    // The backend answered a status request, or it failed: what an answer brought is stored by now.
    void publishStatusAnswered();

signals:
    void sig_stateChangedEvent();
    void sig_authSucceededEvent();
    void sig_authFailedEvent(int);
    void sig_logOffRequestedEvent();
    void sig_mainWinDisabledEvent(bool enable);
    void sig_raiseDialogs();
    void sig_updateAvailable(QString update);
    void sig_reconnectAllEvent();
    void sig_sessionOpened();
    void sig_sessionClosed();
    void sig_statusAnswered();

private:
    EventAggregator() = default;
};
