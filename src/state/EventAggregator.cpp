/*
 * Relays each publish call as one Qt signal, passing its argument on unchanged. Slots connected
 * directly run before the publish method returns, so a publisher must have its own state in order
 * before it calls.
 */
#include "state/EventAggregator.h"

// Created on first use and never deleted, so connections do not depend on destruction order at
// exit.
EventAggregator* EventAggregator::instance()
{
    static EventAggregator* hub = new EventAggregator();
    return hub;
}

void EventAggregator::publishStateChanged()
{
    emit sig_stateChangedEvent();
}

void EventAggregator::publishAuthSucceeded()
{
    emit sig_authSucceededEvent();
}

void EventAggregator::publishAuthFailed(int code)
{
    emit sig_authFailedEvent(code);
}

void EventAggregator::publishLogOffRequested()
{
    emit sig_logOffRequestedEvent();
}

void EventAggregator::publishMainWinDisabled(bool enable)
{
    emit sig_mainWinDisabledEvent(enable);
}

void EventAggregator::publishReconnectAll()
{
    emit sig_reconnectAllEvent();
}

void EventAggregator::publishRaiseDialogs()
{
    emit sig_raiseDialogs();
}

void EventAggregator::publishUpdateAvailable(QString update)
{
    emit sig_updateAvailable(update);
}

void EventAggregator::publishSessionOpened()
{
    emit sig_sessionOpened();
}

void EventAggregator::publishSessionClosed()
{
    emit sig_sessionClosed();
}

void EventAggregator::publishStatusAnswered()
{
    emit sig_statusAnswered();
}
