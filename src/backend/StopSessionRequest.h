#pragma once

#include "backend/Request.h"

// PUT /api/v1/stop_session, without body. Its owner sets the credential headers before each send.
class StopSessionRequest : public Request
{
    Q_OBJECT
public:
    StopSessionRequest();
};
