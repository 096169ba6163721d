#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::bench {

// One line of the relay's `--stats json` output: when it was taken, and the
// numbers of its "latency" object (adaptive mode only) by key.
struct RelayReading {
    std::int64_t at_ns = 0;  // CLOCK_MONOTONIC
    std::map<std::string, double, std::less<>> latency;

    std::optional<double> get(std::string_view key) const;
};

// The readings in the relay's standard output; lines that are not stats are
// skipped.
std::vector<RelayReading> relay_readings(std::string_view relay_stdout);

// The adaptive mode's figures over a measuring window. Counters count what
// happened between the last reading at or before its start (the relay's
// start when there is none) and the last one at or before its end; gauges
// are the value at the end. nullopt: the relay does not report it.
struct RelayFigures {
    std::optional<double> target_ms, ratio_ppm;
    std::optional<std::uint64_t> concealments, late_concealments, concealed_frames;
};

RelayFigures relay_figures(const std::vector<RelayReading>& readings, std::int64_t from_ns,
                           std::int64_t to_ns);

// The latest reading's value of `key` at or before `at_ns`.
std::optional<double> value_at(const std::vector<RelayReading>& readings, std::string_view key,
                               std::int64_t at_ns);

}  // namespace tolvane::bench
