/*
 * Watches a session by sleeping until the moment the last packet would become too old, then
 * reading its time again. Packets that arrived meanwhile simply move the next deadline, so they
 * need not wake this thread.
 */
#include "main/session_watchdog.hpp"

#include "core/clock.hpp"
#include "core/wait.hpp"

namespace tolvane {

SessionOutcome watch_packets(const StopSignal& stop,
                             const std::atomic<std::uint64_t>& last_packet_ms,
                             std::chrono::milliseconds stale_after, int device_lost_fd) {
    const auto limit = static_cast<std::uint64_t>(stale_after.count());
    while (!stop.raised()) {
        const std::uint64_t age = packet_age_ms(wall_ms(), last_packet_ms.load());
        if (age >= limit)
            return SessionOutcome::Stale;
        // `age` is below `limit` here, so the subtraction cannot wrap: with a limit of 3001 and an
        // age of 1000 the wait lasts 2001 ms.
        const auto woke = wait_readable(device_lost_fd, stop,
                                        Clock::now() + std::chrono::milliseconds(limit - age));
        if (!woke || *woke == Wake::Stop)
            return SessionOutcome::Shutdown;
        if (*woke == Wake::Ready)
            return SessionOutcome::DeviceLost;
    }
    return SessionOutcome::Shutdown;
}

}  // namespace tolvane
