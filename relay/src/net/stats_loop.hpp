#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/event_fd.hpp"
#include "net/rx_stats.hpp"

namespace tolvane::net {

// "{prefix} {} pps  drops={}  ring_full_samples={}" without the newline.
std::string format_stats_line(std::string_view prefix, std::uint64_t pps, std::uint64_t drops,
                              std::uint64_t ring_full_samples);

// Body of the "stats" worker: once per `period`, one whole line on `out_fd`
// (a single write, so it is out at its newline even into a pipe), and a last
// one for the rest of a period when `stop` comes (none when it was raised
// before the worker began). Write errors (a closed pipe) never end it.
void stats_loop(std::string_view prefix, const StopSignal& stop, const RxStats& stats,
                Clock::duration period = std::chrono::seconds(1), int out_fd = 1);

}  // namespace tolvane::net
