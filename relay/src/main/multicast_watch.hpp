#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "control/control_state.hpp"
#include "core/clock.hpp"
#include "core/event_fd.hpp"
#include "main/session_outcome.hpp"

namespace tolvane {

// Audio of the assigned bus silent this long (wall clock) ends the session...
inline constexpr std::uint64_t kMulticastSilenceMs = 3001;
// ...and so does a control plane silent for more than this (monotonic clock).
inline constexpr std::chrono::seconds kControlSilence{15};

// The watch's verdict on one look at a running session.
struct MulticastStaleness {
    bool no_audio = false;
    bool no_control = false;

    bool stale() const { return no_audio || no_control; }
};

// `bus` 0 ("off") expects no audio, so only the control plane can go stale.
// A `last_packet_ms` later than `now_ms` (the wall clock stepped back) counts
// as no silence.
inline MulticastStaleness judge_multicast_session(std::uint8_t bus, std::uint64_t now_ms,
                                                  std::uint64_t last_packet_ms,
                                                  Clock::duration since_control) {
    const std::uint64_t silent_ms = now_ms > last_packet_ms ? now_ms - last_packet_ms : 0;
    return MulticastStaleness{
        .no_audio = bus != 0 && silent_ms >= kMulticastSilenceMs,
        .no_control = since_control > kControlSilence,
    };
}

// The main thread's watch over a multicast session: sleeps until the verdict
// could next change (the assigned bus silent for kMulticastSilenceMs, the
// control plane silent past kControlSilence) or `bus_changed` is signalled,
// then judges again. `stop` ends it as Shutdown at once; a stale verdict is
// logged ("multicast session stale (no_audio=…, no_control=…)") and ends it
// as Stale; `device_lost_fd` (the output stream's; -1: none) turning readable
// ends it as DeviceLost.
SessionOutcome watch_multicast(const StopSignal& stop, const control::ControlState& state,
                               const std::atomic<std::uint64_t>& last_packet_ms,
                               const EventFd& bus_changed, int device_lost_fd = -1);

}  // namespace tolvane
