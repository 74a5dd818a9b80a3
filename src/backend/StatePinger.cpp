/*
 * Sends one reused status request, either from ping() or on demand through sendNow(). Both check
 * that a state holder exists before calling send(), which reads the credentials and the status
 * version from it.
 */
#include "backend/StatePinger.h"

#include "backend/StatusRequest.h"
#include "log/Logger.h"
#include "state/LocalStateHolder.h"

namespace {
const char* const kName = "State Pinger";
const char* const kNoHolder = "State Pinger: not sending request since the state holder has been destroyed";
} // namespace

StatePinger* StatePinger::instance()
{
    static StatePinger* pinger = new StatePinger();
    return pinger;
}

StatePinger::StatePinger()
{
    setRequest(std::make_unique<StatusRequest>(), kName);
}

StatusRequest* StatePinger::statusRequest() const
{
    return static_cast<StatusRequest*>(m_request.get());
}

void StatePinger::ping()
{
    if (!LocalStateHolder::exists()) {
        logError(QLatin1String(kNoHolder));
        halt();
        return;
    }
    send();
}

void StatePinger::sendNow()
{
    if (LocalStateHolder::exists())
        send();
}

void StatePinger::send()
{
    // Headers persist between sends, so both are rewritten in case the user or the status version
    // has changed.
    statusRequest()->addCredentialHeaders();
    statusRequest()->setStatusHeader();
    statusRequest()->send();
}
