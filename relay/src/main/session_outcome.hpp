#pragma once

namespace tolvane {

// How a streaming session ended.
enum class SessionOutcome { Stale, Shutdown };

}  // namespace tolvane
