#pragma once

namespace tolvane {

// How a streaming session ended. DeviceLost: the output stream gave up (the
// device was unplugged or could not be recovered).
enum class SessionOutcome { Stale, Shutdown, DeviceLost };

}  // namespace tolvane
