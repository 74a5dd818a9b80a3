#include "backend/StatusRequest.h"

#include "state/DVState.h"
#include "state/LocalStateHolder.h"

StatusRequest::StatusRequest() : Request(HttpMethod::Get, QStringLiteral("status")) {}

void StatusRequest::setStatusHeader()
{
    const DVState* state = LocalStateHolder::instance()->currentState();
    setHeader(QStringLiteral("x-dv-status"), state ? state->statusVersion() : QString());
}
