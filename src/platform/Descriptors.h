#pragma once

namespace platform {

// Whether the process could open `count` more file descriptors at this moment.
bool descriptorsAvailable(int count);

} // namespace platform
