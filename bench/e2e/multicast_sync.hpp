#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "e2e/heard_latency.hpp"
#include "e2e/relay_stats.hpp"
#include "e2e/scenario.hpp"

namespace tolvane::bench {

// Two adaptive relays on one multicast bus, each playing into its own paced
// test sink, one sink's clock `ppm` fast and the other's as slow: how far
// apart the two play the same audio. Needs a private network namespace.
struct SyncRun {
    std::string buffer = "10";  // both relays' --buffer-ms
    double ppm = 100;
    Timing timing;
};

struct SyncRelay {
    double sink_ppm = 0;
    PlayFigures play;
    RelayFigures relay;
    double cpu_s_per_minute = 0;
};

struct SyncFigures {
    SyncRelay a, b;  // the sink running fast, the one running slow
    // How much later relay b played each marker than relay a, by send time.
    std::vector<OffsetPoint> offsets;
    std::int64_t from_ns = 0, to_ns = 0;  // the measuring window
};

Result<SyncFigures> run_multicast_sync(const std::string& relay, const std::string& sim,
                                       const SyncRun& run);

// The figures as a table: each relay's latency and under-runs, then the
// offset between them.
void print_sync(const SyncRun& run, const SyncFigures& f);

// The offset over time as CSV in `dir`, the way the plot script reads it
// ("send_s,offset_ms"); the file's name, or nullopt when it could not be
// written.
std::optional<std::string> write_sync_series(const std::filesystem::path& dir, const SyncRun& run,
                                             const SyncFigures& f);

}  // namespace tolvane::bench
