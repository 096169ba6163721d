/*
 * Checks that the adaptive mode's figures appear under the right names in three formats: JSON,
 * Prometheus text and a one-line log form. One reading, with a different value in each adaptive
 * field, goes through all three formatters, so two swapped fields cannot cancel out. The second
 * test clears only the adaptive part and expects its figures to be gone from the JSON and
 * Prometheus output, not shown as zeros.
 */
#include "net/stats_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::net {
namespace {

// An adaptive reading with a different value in every field, so that a
// figure printed under another's name shows.
StatsReading adaptive_reading() {
    StatsReading r;
    r.packets = 500;
    r.sample_rate = 48000;
    r.adaptive = AdaptiveReading{.target_ms = 6.4,
                                 .queued_ms = 6.5,
                                 .ratio_ppm = -12.4,
                                 .underruns = 1,
                                 .concealments = 2,
                                 .late_concealments = 3,
                                 .concealed_frames = 4,
                                 .late_datagrams = 5,
                                 .dropped_frames = 6,
                                 .stretched_frames = 7,
                                 .silences = 8,
                                 .silence_frames = 9};
    return r;
}

// Prometheus sample lines: name → value.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Comment lines, such as HELP and TYPE, carry no sample.
        if (line.starts_with("#"))
            continue;
        std::istringstream fields(line);
        std::string name;
        double value = 0;
        if (fields >> name >> value)
            out[name] = value;
    }
    return out;
}

// Adaptive mode's figures under the names the README gives them: exactly
// these keys in the JSON "latency" object, these metrics, this text line.
TEST(StatsReport, AdaptiveFiguresInJsonPrometheusAndTheLatencyLine) {
    const StatsReading r = adaptive_reading();
    const auto json = nlohmann::json::parse(format_stats_json(r, StatsReading{}, 12.0, 1.0));
    const nlohmann::json expected = {
        {"target_ms", 6.4},      {"queued_ms", 6.5},    {"ratio_ppm", -12.4},
        {"underruns", 1},        {"concealments", 2},   {"late_concealments", 3},
        {"concealed_frames", 4}, {"late_datagrams", 5}, {"dropped_frames", 6},
        {"stretched_frames", 7}, {"silences", 8},       {"silence_frames", 9}};
    // Compares whole objects, so an extra key fails as well as a missing or wrong one. A new
    // adaptive figure in the JSON has to be added to `expected`.
    EXPECT_EQ(json.at("latency"), expected) << json.dump();
    EXPECT_EQ(json.at("total").at("packets"), 500);

    // Durations change unit here: target_ms 6.4 is exported in seconds as 0.0064. The ratio stays
    // in ppm.
    const std::map<std::string, double> want = {{"tolvane_relay_latency_target_seconds", 0.0064},
                                                {"tolvane_relay_latency_seconds", 0.0065},
                                                {"tolvane_relay_resample_ratio_ppm", -12.4},
                                                {"tolvane_relay_adaptive_underruns_total", 1},
                                                {"tolvane_relay_concealments_total", 2},
                                                {"tolvane_relay_late_concealments_total", 3},
                                                {"tolvane_relay_concealed_frames_total", 4},
                                                {"tolvane_relay_late_datagrams_total", 5},
                                                {"tolvane_relay_adaptive_dropped_frames_total", 6},
                                                {"tolvane_relay_stretched_frames_total", 7},
                                                {"tolvane_relay_adaptive_silences_total", 8},
                                                {"tolvane_relay_adaptive_silence_frames_total", 9}};
    const auto got = samples(format_prometheus(r));
    // Goes through the wanted names only, so other metrics in the output are allowed.
    for (const auto& [name, value] : want) {
        ASSERT_TRUE(got.contains(name)) << name;
        // The value has been divided and passed through decimal text, so it is compared with a
        // tolerance of a few units in the last place.
        EXPECT_DOUBLE_EQ(got.at(name), value) << name;
    }

    // The ratio is rounded to a whole number, -12.4 to -12. The short names are easy to mix up:
    // "late" is late_concealments (3), not late_datagrams (5), and "concealed" counts frames (4)
    // while "concealments" counts events (2).
    EXPECT_EQ(format_latency_line(*r.adaptive),
              "[latency] target=6.4ms queued=6.5ms ratio=-12ppm underruns=1 dropped=6 "
              "concealed=4 concealments=2 late=3");
}

// The default mode has none of them.
TEST(StatsReport, DefaultModeHasNoLatencyFigures) {
    StatsReading r = adaptive_reading();
    // The packet count and sample rate stay set, so only the missing adaptive part can make the
    // difference.
    r.adaptive.reset();
    EXPECT_FALSE(
        nlohmann::json::parse(format_stats_json(r, StatsReading{}, 12.0, 1.0)).contains("latency"));
    for (const auto& [name, value] : samples(format_prometheus(r)))
        EXPECT_EQ(name.find("latency"), std::string::npos) << name;
    // This name does not contain "latency", so the loop above would not notice it.
    EXPECT_FALSE(samples(format_prometheus(r)).contains("tolvane_relay_concealments_total"));
}

}  // namespace
}  // namespace tolvane::net
