#pragma once

#include <QtGlobal>

namespace platform {

// How long this process has run, in milliseconds (to the system's clock tick, 10 ms on most
// machines); -1 when the system cannot tell.
qint64 processAgeMs();

} // namespace platform
