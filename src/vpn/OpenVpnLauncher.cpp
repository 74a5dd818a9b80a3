#include "vpn/OpenVpnLauncher.h"

#include "log/Logger.h"
#include "platform/EnvironmentSettings.h"
#include "platform/ServiceUnit.h"
#include "vpn/OpenVpnChild.h"
#include "vpn/OpenVpnUnit.h"

namespace {
const char* const kUnits = "OpenVpnLauncher: the tunnel runs in a service unit of its own, which outlives "
                           "the service's restarts";
const char* const kChildren = "OpenVpnLauncher: the tunnel runs as a child of the service";
} // namespace

std::unique_ptr<OpenVpnLauncher> chooseOpenVpnLauncher()
{
    // systemd runs this service and answers on the bus: it can run the tunnel beside it.
    if (platform::settingIsSet(platform::Setting::InvocationId) &&
        platform::ServiceUnit::managerAvailable()) {
        logInfo(QLatin1String(kUnits));
        return std::make_unique<OpenVpnUnitLauncher>();
    }
    logDebug(QLatin1String(kChildren));
    return childOpenVpnLauncher();
}
