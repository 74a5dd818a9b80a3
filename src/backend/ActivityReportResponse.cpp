/*
 * Takes the activity flag from the reply and reports a missing or non-boolean field as a failure.
 */
#include "backend/ActivityReportResponse.h"

#include "log/Logger.h"

namespace {
const char* const kNotABool = "ActivityReportResponse::postProcess - active field not a bool";
}

bool ActivityReportResponse::postProcess()
{
    const rapidjson::Value* active = member("is_active");
    if (active && active->IsBool()) {
        m_active = active->GetBool();
        return true;
    }
    logError(QLatin1String(kNotABool));
    // An unreadable answer resets the flag to active, even after an earlier false.
    m_active = true;
    return false;
}
