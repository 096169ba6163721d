/*
 * Turns counters written by the output thread into log lines by comparing them with the values
 * seen at the previous tick.
 */
#include "main/start_receiving.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/periodic.hpp"

namespace tolvane {

void log_deferred(const StopSignal& stop, const net::RxStats& stats, std::string_view line) {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::uint64_t errors_seen = 0;
    std::uint64_t restarts_seen = 0;
    run_every(stop, std::chrono::milliseconds(250), false, [&] {
        // Compares totals rather than counting events, so a rise from 2 to 5 between two ticks
        // gives one line, with the latest restart's number.
        if (const std::uint64_t n = stats.restarts.load(relaxed); n != restarts_seen) {
            restarts_seen = n;
            log::info(log::kNet, "sequence numbers restarted at {}",
                      stats.last_restart.load(relaxed));
        }
        if (const std::uint64_t n = stats.recv_errors.load(relaxed); n != errors_seen) {
            errors_seen = n;
            log::warn(log::kNet, "{}: {}", line,
                      Error::from_errno(stats.last_recv_errno.load(relaxed)).message());
        }
    });
}

}  // namespace tolvane
