/*
 * Turns the relay's printed JSON lines into timed readings, then looks figures up in them by time.
 * Readings keep the order of the output, and both the window figures and the single-value lookup
 * pick theirs with the same at-or-before search, which relies on that order being chronological.
 */
#include "e2e/relay_stats.hpp"

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tolvane::bench {

namespace {

// The last reading at or before `at_ns`; nullptr when none is.
const RelayReading* last_by(const std::vector<RelayReading>& readings, std::int64_t at_ns) {
    // Scans to the end and keeps the last match, so of two readings with the same time the later
    // one wins. The pointer is into `readings` and lives only as long as that vector is unchanged.
    const RelayReading* found = nullptr;
    for (const auto& r : readings)
        if (r.at_ns <= at_ns)
            found = &r;
    return found;
}

}  // namespace

std::optional<double> RelayReading::get(std::string_view key) const {
    const auto it = latency.find(key);
    if (it == latency.end())
        return std::nullopt;
    return it->second;
}

std::vector<RelayReading> relay_readings(std::string_view relay_stdout) {
    std::vector<RelayReading> out;
    std::istringstream lines{std::string(relay_stdout)};
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, bad JSON gives a discarded value, which is not an object, so
        // ordinary log lines are skipped below.
        const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!json.is_object() || !json.contains("monotonic_s") || !json["monotonic_s"].is_number())
            continue;
        RelayReading r;
        // Seconds become whole nanoseconds: 12.5 gives 12,500,000,000, comparable with the window
        // bounds.
        r.at_ns = std::llround(json["monotonic_s"].get<double>() * 1e9);
        if (const auto latency = json.find("latency");
            latency != json.end() && latency->is_object())
            for (const auto& [key, value] : latency->items())
                if (value.is_number())
                    r.latency.emplace(key, value.get<double>());
        out.push_back(std::move(r));
    }
    return out;
}

RelayFigures relay_figures(const std::vector<RelayReading>& readings, std::int64_t from_ns,
                           std::int64_t to_ns) {
    RelayFigures f;
    const RelayReading* end = last_by(readings, to_ns);
    if (!end)
        return f;
    const RelayReading* start = last_by(readings, from_ns);
    // Growth of a counter over the window: 3 at the start and 7 at the end give 4. A counter
    // missing at the start counts from 0, one missing at the end gives nullopt, and a drop is
    // clamped to 0 because the result is unsigned.
    const auto grown = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto last = end->get(key);
        if (!last)
            return std::nullopt;
        const double first = start ? start->get(key).value_or(0) : 0;
        return static_cast<std::uint64_t>(std::llround(std::max(0.0, *last - first)));
    };
    f.target_ms = end->get("target_ms");
    f.ratio_ppm = end->get("ratio_ppm");
    f.concealments = grown("concealments");
    f.late_concealments = grown("late_concealments");
    f.concealed_frames = grown("concealed_frames");
    return f;
}

std::optional<double> value_at(const std::vector<RelayReading>& readings, std::string_view key,
                               std::int64_t at_ns) {
    const RelayReading* r = last_by(readings, at_ns);
    return r ? r->get(key) : std::nullopt;
}

}  // namespace tolvane::bench
