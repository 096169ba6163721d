#pragma once

#include <chrono>

namespace tolvane::testing {

// How soon a stopped relay must have exited. The relay promises 100 ms; a
// sanitized build spends longer in its exit-time checks, which is not the
// relay's own delay.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kStopBound{1500};
#else
inline constexpr std::chrono::milliseconds kStopBound{100};
#endif

}  // namespace tolvane::testing
