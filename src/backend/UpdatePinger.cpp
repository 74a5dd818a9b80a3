#include "backend/UpdatePinger.h"

#include "backend/UpdatesRequest.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "state/LocalStateHolder.h"

namespace {
const char* const kName = "Update Pinger";
const char* const kNoHolder = "Update Pinger: not sending request since the state holder has been destroyed";
UpdatePinger* s_instance = nullptr;
} // namespace

UpdatePinger* UpdatePinger::instance()
{
    // Without the silent update nothing asks the backend for new versions.
    if (!s_instance && LocalStateHolder::exists() && silentUpdateBuilt())
        s_instance = new UpdatePinger();
    return s_instance;
}

UpdatePinger::UpdatePinger()
{
    setRequest(std::make_unique<UpdatesRequest>(), kName);
}

void UpdatePinger::ping()
{
    if (!LocalStateHolder::exists()) {
        logError(QLatin1String(kNoHolder));
        halt();
        return;
    }
    // The holder may belong to another user than the one this pinger was made for.
    m_request->addCredentialHeaders();
    m_request->send();
}
