/*
 * Turns a parsed updates reply into text and publishes it; a failed parse makes process() return
 * false.
 */
#include "backend/UpdateResponse.h"

#include "backend/Update.h"
#include "state/EventAggregator.h"

bool UpdateResponse::postProcess()
{
    Update update;
    if (!document() || !update.tryParseJson(*document()))
        return false;
    EventAggregator::instance()->publishUpdateAvailable(update.toText());
    return true;
}
