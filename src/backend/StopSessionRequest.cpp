/*
 * Only fixes the method and endpoint; sending and reply handling come from Request.
 */
#include "backend/StopSessionRequest.h"

StopSessionRequest::StopSessionRequest() : Request(HttpMethod::Put, QStringLiteral("stop_session")) {}
