/*
 * Sleeps until something can change the verdict on a session, then judges it afresh from the
 * shared state. Packets do not wake the loop: it sleeps to the earliest deadline, and if audio or
 * control traffic arrived meanwhile, the next pass computes a later one.
 */
#include "main/multicast_watch.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/wait.hpp"

namespace tolvane {

SessionOutcome watch_multicast(const StopSignal& stop, const control::ControlState& state,
                               const std::atomic<std::uint64_t>& last_packet_ms,
                               const EventFd& bus_changed, int device_lost_fd) {
    while (!stop.raised()) {
        const std::uint8_t bus = state.bus();
        const auto now = Clock::now();
        const std::uint64_t now_ms = wall_ms();
        const std::uint64_t last_ms = last_packet_ms.load();
        const auto verdict =
            judge_multicast_session(bus, now_ms, last_ms, now - state.last_control());
        if (verdict.stale()) {
            log::warn(log::kMain, "multicast session stale (no_audio={}, no_control={})",
                      verdict.no_audio, verdict.no_control);
            return SessionOutcome::Stale;
        }
        // The next moment either rule could fire: just past the control
        // limit, and, with a bus assigned, when its silence reaches the limit.
        auto deadline = state.last_control() + kControlSilence + std::chrono::milliseconds(1);
        if (bus != 0) {
            // A packet may arrive after now_ms was read, which makes last_ms the larger: with 5000
            // and 5003 the unsigned difference would wrap to a huge silence, so it counts as 0.
            const std::uint64_t silent = now_ms > last_ms ? now_ms - last_ms : 0;
            deadline =
                std::min(deadline, now + std::chrono::milliseconds(kMulticastSilenceMs - silent));
        }
        int which = 0;
        const auto woke = wait_readable(bus_changed.fd(), device_lost_fd, stop, deadline, which);
        if (!woke || *woke == Wake::Stop)
            return SessionOutcome::Shutdown;
        if (*woke == Wake::Ready && which == 1)
            return SessionOutcome::DeviceLost;
        // Cleared before the loop reads the bus again, so a change that comes after the clear
        // wakes the next wait.
        if (*woke == Wake::Ready)
            bus_changed.clear();
    }
    return SessionOutcome::Shutdown;
}

}  // namespace tolvane
