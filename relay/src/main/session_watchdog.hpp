#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/event_fd.hpp"
#include "main/session_outcome.hpp"

namespace tolvane {

// Silence after which a session is given up, in wall-clock milliseconds.
inline constexpr std::chrono::milliseconds kStaleAfter{3001};

// Time since the last packet; 0 while the wall clock reads earlier than it
// (set back), so a clock set back delays the verdict instead of faking one.
constexpr std::uint64_t packet_age_ms(std::uint64_t now_ms, std::uint64_t last_packet_ms) {
    return now_ms > last_packet_ms ? now_ms - last_packet_ms : 0;
}

// The main thread's watch over a streaming session: sleeps until the last
// packet would be `stale_after` old, looks again, and so on. `stop` ends it as
// Shutdown at once, a last packet `stale_after` or more ago as Stale, and
// `device_lost_fd` (the output stream's, see OutputStream::lost_fd; -1: none)
// turning readable as DeviceLost.
SessionOutcome watch_packets(const StopSignal& stop,
                             const std::atomic<std::uint64_t>& last_packet_ms,
                             std::chrono::milliseconds stale_after = kStaleAfter,
                             int device_lost_fd = -1);

}  // namespace tolvane
