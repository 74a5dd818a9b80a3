#pragma once

#include "backend/Response.h"

// The backend's answer whether the user is active ("is_active"). Active until told otherwise.
class ActivityReportResponse : public Response
{
    Q_OBJECT
public:
    bool isActive() const { return m_active; }

protected:
    bool postProcess() override;

private:
    bool m_active = true;
};
