#pragma once

namespace platform {

// Asks the system not to fall asleep from idleness for as long as the process runs; a suspend that a
// person asks for is never refused. Where it cannot, logs why at DEBUG.
void requestStayAwake();

} // namespace platform
