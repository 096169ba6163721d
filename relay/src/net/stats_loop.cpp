#include "net/stats_loop.hpp"

#include <fmt/format.h>

#include "core/periodic.hpp"
#include "core/write_all.hpp"

namespace tolvane::net {

std::string format_stats_line(std::string_view prefix, std::uint64_t pps, std::uint64_t drops,
                              std::uint64_t ring_full_samples) {
    return fmt::format("{} {} pps  drops={}  ring_full_samples={}", prefix, pps, drops,
                       ring_full_samples);
}

void stats_loop(std::string_view prefix, const StopSignal& stop, const RxStats& stats,
                Clock::duration period, int out_fd) {
    if (stop.raised())
        return;
    std::uint64_t previous = 0;
    const auto print = [&] {
        const std::uint64_t packets = stats.packets.load();
        std::string line = format_stats_line(prefix, packets - previous, stats.drops.load(),
                                             stats.ring_full_samples.load());
        line += '\n';
        write_all(out_fd, line);
        previous = packets;
    };
    run_every(stop, period, false, print);
    // The part of a period since the last line, so the lines add up to every
    // packet the session took.
    print();
}

}  // namespace tolvane::net
