#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/output.hpp"
#include "audio/sample_ring.hpp"
#include "main/cli.hpp"
#include "net/rx_stats.hpp"
#include "stats/reading.hpp"
#include "stats/report_loop.hpp"

namespace tolvane {

// What a session's "stats" worker reports, and where to; nullopt when the
// command asked for no statistics (no -v, --stats or --metrics-file).
std::optional<stats::Sinks> session_stats_sinks(StatsFormat format, std::string_view prefix,
                                                const std::optional<std::string>& metrics_file);

// A reading of a running session: its receive counters, the stream's
// under-runs and rate, the ring's fill (the ring holds stereo frames), and
// what the render shares: in the default mode the silence it played from a
// dry ring, in adaptive mode what it holds the latency at.
stats::Reading read_session_stats(const net::RxStats& rx, const audio::AudioOutput& output,
                                  const audio::RingFillGauge& fill);

}  // namespace tolvane
