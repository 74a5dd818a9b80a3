/*
 * Fixes method, path and credential headers at construction and supplies a new
 * ActivityReportResponse per createResponse() call.
 */
#include "backend/ActivityReportRequest.h"

ActivityReportRequest::ActivityReportRequest() : Request(HttpMethod::Get, QStringLiteral("is_active_client"))
{
    addCredentialHeaders();
}

Response* ActivityReportRequest::createResponse()
{
    return new ActivityReportResponse();
}
