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

protected:
    int interval() const override { return kIntervalMs; }
    void ping() override;

private:
    StatePinger();
    StatusRequest* statusRequest() const;
};
