#pragma once

#include "backend/Response.h"

// Announces every updates reply that parses, in the update's text form, through the event hub.
class UpdateResponse : public Response
{
    Q_OBJECT
protected:
    bool postProcess() override;
};
