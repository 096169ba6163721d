/*
 * Adapts the general statistics reporter to plain text lines for one receive worker.
 */
#include "net/stats_loop.hpp"

#include <fmt/format.h>

#include "net/stats_report.hpp"

namespace tolvane::net {

// For example, prefix "rx" with 50, 2 and 0 gives "rx 50 pps  drops=2  ring_full_samples=0".
std::string format_stats_line(std::string_view prefix, std::uint64_t pps, std::uint64_t drops,
                              std::uint64_t ring_full_samples) {
    return fmt::format("{} {} pps  drops={}  ring_full_samples={}", prefix, pps, drops,
                       ring_full_samples);
}

void stats_loop(std::string_view prefix, const StopSignal& stop, const RxStats& stats,
                Clock::duration period, int out_fd) {
    // The lambda holds `stats` by reference and reads the counters afresh at each call, so `stats`
    // must outlive the loop.
    stats_report_loop(
        {.lines = StatsSinks::Lines::Text, .prefix = prefix, .metrics_file = {}, .out_fd = out_fd},
        stop, [&stats] { return read_rx_stats(stats); }, period);
}

}  // namespace tolvane::net
