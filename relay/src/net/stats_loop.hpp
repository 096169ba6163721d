#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/rx_stats.hpp"

namespace tolvane::net {

// "{prefix} {} pps  drops={}  ring_full_samples={}" without the newline.
std::string format_stats_line(std::string_view prefix, std::uint64_t pps, std::uint64_t drops,
                              std::uint64_t ring_full_samples);

// Body of the "stats" worker: once per `period`, one whole line on standard
// output (a single write, so it is out at its newline even into a pipe).
// Ends after the first sleep that finds `running` false.
void stats_loop(std::string prefix, const std::atomic<bool>& running, const RxStats& stats,
                std::chrono::milliseconds period = std::chrono::seconds(1), int out_fd = 1);

}  // namespace tolvane::net
