#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "stats/reading.hpp"

namespace tolvane::stats {

// Where a statistics worker puts its readings.
struct Sinks {
    enum class Lines : std::uint8_t { None, Text, Json };
    Lines lines = Lines::Text;
    std::string_view prefix;                  // of the text line: "[stat]", "[mc-stat]"
    std::optional<std::string> metrics_file;  // rewritten with every reading
    int out_fd = 1;
};

// Replaces `path` with `text` so a reader never sees half a file: writes
// "`path`.tmp" beside it (mode 0644), then renames it over `path`.
Status write_file_atomically(const std::string& path, std::string_view text);

// Body of the "stats" worker: once per `period` it takes a reading and writes
// one whole line on `out_fd` (a single write, so it is out at its newline
// even into a pipe) and the metrics file; once more, for the rest of a
// period, when `stop` comes (nothing when it was raised before the worker
// began). Write errors never end it; a failing metrics file is warned about.
void report_loop(const Sinks& sinks, const StopSignal& stop, const std::function<Reading()>& read,
                 Clock::duration period = std::chrono::seconds(1));

}  // namespace tolvane::stats
