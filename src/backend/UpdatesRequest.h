#pragma once

#include "backend/Request.h"

// POST /api/v1/client_version with {"client_version":"0.0.14"} and the credential headers of the
// holder of the moment (a holder must exist). The reply is announced by an UpdateResponse.
class UpdatesRequest : public Request
{
    Q_OBJECT
public:
    UpdatesRequest();

protected:
    Response* createResponse() override;
};
