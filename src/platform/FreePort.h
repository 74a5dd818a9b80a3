#pragma once

namespace platform {

// A TCP port on 127.0.0.1 that was free at the moment of the call; false when the system could not
// give one. The port is released again before it is returned.
bool freeLoopbackPort(int& port);

} // namespace platform
