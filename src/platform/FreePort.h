#pragma once

namespace platform {

// A TCP port on 127.0.0.1 that was free at the moment of the call, or -1 when the system could
// not give one. The port is released again before it is returned.
int freeLoopbackPort();

} // namespace platform
