/*
 * Sets credentials and body at construction; later sends reuse the body, while UpdatePinger
 * refreshes the credentials before each.
 */
#include "backend/UpdatesRequest.h"

#include "backend/UpdateResponse.h"
#include "net/BackendConfig.h"

UpdatesRequest::UpdatesRequest() : Request(HttpMethod::Post, QStringLiteral("client_version"))
{
    addCredentialHeaders();
    setBodyValue("client_version", QLatin1String(clientVersion()));
}

Response* UpdatesRequest::createResponse()
{
    return new UpdateResponse();
}
