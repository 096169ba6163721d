#include "main/session_watchdog.hpp"

#include <thread>

#include "core/clock.hpp"

namespace tolvane {

SessionOutcome watch_session(const std::atomic<bool>& shutdown,
                             const std::atomic<std::uint64_t>& last_packet_ms,
                             std::chrono::milliseconds period) {
    while (true) {
        std::this_thread::sleep_for(period);
        if (shutdown.load())
            return SessionOutcome::Shutdown;
        if (packet_age_ms(wall_ms(), last_packet_ms.load()) >= kStaleAgeMs)
            return SessionOutcome::Stale;
    }
}

}  // namespace tolvane
