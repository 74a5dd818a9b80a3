#pragma once

#include "backend/ActivityReportResponse.h"
#include "backend/Request.h"

// GET /api/v1/is_active_client with the credential headers of the holder of the moment (a holder
// must exist). Its response is an ActivityReportResponse.
class ActivityReportRequest : public Request
{
    Q_OBJECT
public:
    ActivityReportRequest();

protected:
    Response* createResponse() override;
};
