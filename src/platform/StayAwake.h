#pragma once

namespace platform {

// Asks the system not to sleep for as long as the process runs. Where it cannot, logs why at DEBUG.
void requestStayAwake();

} // namespace platform
