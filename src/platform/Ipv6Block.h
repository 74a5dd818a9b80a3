#pragma once

#include "platform/Error.h"

namespace platform {

// Keeps IPv6 from leaving by the local network while a tunnel that carries only IPv4 takes the default
// gateway: two unreachable routes (::/1 and 8000::/1) that win over any IPv6 default route, as the
// tunnel's own routes do for IPv4; more specific routes (the local link's own prefix) still work.
// The routes carry a protocol number of their own, so that taking them back touches no other route.
bool blockIpv6(Error& error);
// Takes the routes back; true also when there were none (as after a run that ended without it).
bool unblockIpv6(Error& error);

} // namespace platform
