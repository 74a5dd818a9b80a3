#pragma once

#include "backend/AbstractPinger.h"

class StatusRequest;

// Asks the backend for the session state every 1000 ms while a user session exists.
class StatePinger : public AbstractPinger
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 1000;

    // Created on the first call; never destroyed.
    static StatePinger* instance();

    // Asks for the session's state once, now, whether the pinger runs or not: a session that has just
    // opened needs its certificates before its first connect, and the polls may be held by a client
    // that is still talking. Nothing without a session.
    void sendNow();

protected:
    int interval() const override { return kIntervalMs; }
    void ping() override;

private:
    StatePinger();
    StatusRequest* statusRequest() const;
    void send();
};
