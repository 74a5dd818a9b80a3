#pragma once

#include "backend/Request.h"

// GET /api/v1/status: the session state. The state poller sets the credential headers and the
// status header before every send; the plain Response feeds the reply to the state holder.
class StatusRequest : public Request
{
    Q_OBJECT
public:
    StatusRequest();

    // "x-dv-status": the status version of the holder's current state, or empty. Needs a holder.
    void setStatusHeader();
};
