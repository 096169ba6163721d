#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "main/session_outcome.hpp"

namespace tolvane {

// Silence after which a session is given up, in wall-clock milliseconds.
inline constexpr std::uint64_t kStaleAgeMs = 3001;
inline constexpr std::chrono::milliseconds kWatchPeriod{500};

// Time since the last packet; 0 while the wall clock reads earlier than it
// (set back), so a clock set back delays the verdict instead of faking one.
constexpr std::uint64_t packet_age_ms(std::uint64_t now_ms, std::uint64_t last_packet_ms) {
    return now_ms > last_packet_ms ? now_ms - last_packet_ms : 0;
}

// The main thread's watch over a streaming session: every `period`, Ctrl-C
// ends it as Shutdown, and a last packet kStaleAgeMs or more ago as Stale.
SessionOutcome watch_session(const std::atomic<bool>& shutdown,
                             const std::atomic<std::uint64_t>& last_packet_ms,
                             std::chrono::milliseconds period = kWatchPeriod);

}  // namespace tolvane
