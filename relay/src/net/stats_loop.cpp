#include "net/stats_loop.hpp"

#include "core/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace tolvane::net {

std::string format_stats_line(std::string_view prefix, std::uint64_t pps, std::uint64_t drops,
                              std::uint64_t ring_full_samples) {
    return fmt::format("{} {} pps  drops={}  ring_full_samples={}", prefix, pps, drops,
                       ring_full_samples);
}

void stats_loop(std::string prefix, const std::atomic<bool>& running, const RxStats& stats,
                std::chrono::milliseconds period, int out_fd) {
    if (!running.load())
        return;
    std::uint64_t previous = 0;
    while (true) {
        std::this_thread::sleep_for(period);
        const std::uint64_t packets = stats.packets.load();
        const std::uint64_t drops = stats.drops.load();
        const std::uint64_t full = stats.ring_full_samples.load();
        std::string line = format_stats_line(prefix, packets - previous, drops, full);
        line += '\n';
        // Write errors (a closed pipe) never end the worker.
        write_all(out_fd, line);
        previous = packets;
        if (!running.load())
            return;
    }
}

}  // namespace tolvane::net
