#pragma once

#include "backend/AbstractPinger.h"

// Asks the backend for the latest client version every 3000 ms while a user session exists,
// with the credentials of the current user.
class UpdatePinger : public AbstractPinger
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 3000;

    // Created on the first call made while a LocalStateHolder exists; null before that, and always
    // in a build without the silent update. Never destroyed or replaced.
    static UpdatePinger* instance();

protected:
    int interval() const override { return kIntervalMs; }
    void ping() override;

private:
    UpdatePinger();
};
