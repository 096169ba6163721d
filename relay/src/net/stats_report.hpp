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
#include "net/rx_stats.hpp"

namespace tolvane::net {

// What adaptive mode adds to a reading: the latency it holds and how.
struct AdaptiveReading {
    double target_ms = 0;         // the tuner's choice with --buffer-ms auto
    double queued_ms = 0;         // filtered latency over the stream's timeline
    double ratio_ppm = 0;         // the resampler's deviation from the nominal ratio
    std::uint64_t underruns = 0;  // the device under-ran
    std::uint64_t concealments = 0;
    std::uint64_t late_concealments = 0;  // of them, the datagram came after all
    std::uint64_t concealed_frames = 0;
    std::uint64_t late_datagrams = 0;  // came after their frames played
    std::uint64_t dropped_frames = 0;
    std::uint64_t stretched_frames = 0;
    std::uint64_t silences = 0;  // the stream stopped: runs of silence
    std::uint64_t silence_frames = 0;
};

// One reading of a session's statistics: the receive worker's counters and
// the output's share (under-runs, queue fill).
struct StatsReading {
    std::uint64_t packets = 0;
    std::uint64_t drops = 0;
    std::uint64_t ring_full_samples = 0;
    std::uint64_t lost = 0;
    std::uint64_t late = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t garbage = 0;
    std::uint64_t underruns = 0;
    std::uint64_t queue_fill_frames = 0;      // a gauge: frames waiting in the ring
    std::uint32_t sample_rate = 0;            // of the queued frames; 0 before a stream
    std::optional<AdaptiveReading> adaptive;  // adaptive mode only
};

// The receive worker's counters; the output's share stays 0.
StatsReading read_rx_stats(const RxStats& stats);

// One JSON object (no newline): "monotonic_s" (CLOCK_MONOTONIC seconds) and
// "interval_s" (since the previous object), "total" with every counter so
// far, "per_second" with what each grew in the interval, and "queue" with
// the fill in frames and milliseconds and the sample rate; in adaptive mode
// also "latency" with the AdaptiveReading.
std::string format_stats_json(const StatsReading& now, const StatsReading& before,
                              double monotonic_s, double interval_s);

// The Prometheus text format of `now`: tolvane_relay_* counters (_total) and
// gauges, with units in the names (adaptive mode adds its own).
std::string format_prometheus(const StatsReading& now);

// The line adaptive mode prints after the statistics line:
// "[latency] target=10.0ms queued=10.3ms ratio=+183ppm underruns=0 dropped=0
// concealed=0" (dropped and concealed in frames).
std::string format_latency_line(const AdaptiveReading& a);

// Replaces `path` with `text` so a reader never sees half a file: writes
// "`path`.tmp" beside it (mode 0644), then renames it over `path`.
Status write_file_atomically(const std::string& path, std::string_view text);

// Where a statistics worker puts its readings.
struct StatsSinks {
    enum class Lines : std::uint8_t { None, Text, Json };
    Lines lines = Lines::Text;
    std::string_view prefix;                  // of the text line: "[stat]", "[mc-stat]"
    std::optional<std::string> metrics_file;  // rewritten with every reading
    int out_fd = 1;
};

// Body of the "stats" worker: once per `period` it takes a reading and writes
// one whole line on `out_fd` (a single write, so it is out at its newline
// even into a pipe) and the metrics file; once more, for the rest of a
// period, when `stop` comes (nothing when it was raised before the worker
// began). Write errors never end it; a failing metrics file is warned about.
void stats_report_loop(const StatsSinks& sinks, const StopSignal& stop,
                       const std::function<StatsReading()>& read,
                       Clock::duration period = std::chrono::seconds(1));

}  // namespace tolvane::net
