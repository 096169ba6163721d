#include "e2e/relay_stats.hpp"

#include <gtest/gtest.h>

namespace tolvane::bench {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Four seconds of an adaptive relay's output, the first line before its
// session began, with a log line between the stats.
constexpr const char* kOut =
    R"({"monotonic_s":100.000,"interval_s":1.000,"total":{"packets":0},"queue":{"fill_frames":0}}
{"monotonic_s":101.000,"interval_s":1.000,"total":{"packets":150},"latency":{"target_ms":10.0,"ratio_ppm":12.5,"concealments":2,"late_concealments":1,"concealed_frames":480}}
not a stats line
{"monotonic_s":102.000,"interval_s":1.000,"total":{"packets":350},"latency":{"target_ms":7.5,"ratio_ppm":-3.0,"concealments":5,"late_concealments":1,"concealed_frames":1200}}
{"monotonic_s":103.000,"interval_s":1.000,"total":{"packets":550},"latency":{"target_ms":8.5,"ratio_ppm":1.0,"concealments":9,"late_concealments":4,"concealed_frames":2000}}
)";

TEST(RelayStats, ReadsTheLatencyObjectOfEachStatsLine) {
    const auto r = relay_readings(kOut);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].at_ns, 100 * kSecond);
    EXPECT_TRUE(r[0].latency.empty());
    EXPECT_EQ(r[2].get("target_ms"), 7.5);
    EXPECT_EQ(r[2].get("concealed_frames"), 1200);
    EXPECT_FALSE(r[2].get("no_such_key"));
}

TEST(RelayStats, CountersGrowOverTheWindowAndGaugesAreItsLast) {
    const auto r = relay_readings(kOut);
    struct Case {
        std::int64_t from_ns, to_ns;
        std::optional<double> target_ms;
        std::optional<std::uint64_t> concealments, late, frames;
    };
    for (const Case& c : {
             // From the reading at 101 s to the one at 103 s.
             Case{101 * kSecond + 500'000'000, 103 * kSecond + 500'000'000, 8.5, 7, 3, 1520},
             // Before the session began: everything since the relay's start.
             Case{100 * kSecond, 102 * kSecond, 7.5, 5, 1, 1200},
             // No reading before the window: the same.
             Case{99 * kSecond, 101 * kSecond, 10.0, 2, 1, 480},
             // No reading by the window's end: nothing known.
             Case{90 * kSecond, 99 * kSecond, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt},
         }) {
        const auto f = relay_figures(r, c.from_ns, c.to_ns);
        EXPECT_EQ(f.target_ms, c.target_ms) << c.from_ns;
        EXPECT_EQ(f.concealments, c.concealments) << c.from_ns;
        EXPECT_EQ(f.late_concealments, c.late) << c.from_ns;
        EXPECT_EQ(f.concealed_frames, c.frames) << c.from_ns;
    }
    EXPECT_EQ(relay_figures(r, 101 * kSecond, 103 * kSecond).ratio_ppm, 1.0);
    EXPECT_EQ(value_at(r, "target_ms", 102 * kSecond + 999'999'999), 7.5);
    EXPECT_FALSE(value_at(r, "target_ms", 100 * kSecond + 1));
}

TEST(RelayStats, KeysTheRelayDoesNotReportStayUnknown) {
    // The default mode has no latency object; an older adaptive relay counts
    // its concealments under another name.
    const auto r = relay_readings(
        R"({"monotonic_s":5.0,"total":{}}
{"monotonic_s":6.0,"latency":{"target_ms":10.0,"concealed_gaps":3,"concealed_frames":720}}
)");
    const auto f = relay_figures(r, 5 * kSecond, 6 * kSecond);
    EXPECT_EQ(f.target_ms, 10.0);
    EXPECT_FALSE(f.concealments);
    EXPECT_FALSE(f.late_concealments);
    EXPECT_EQ(f.concealed_frames, 720u);
    EXPECT_FALSE(relay_figures({r[0]}, 4 * kSecond, 6 * kSecond).target_ms);
}

}  // namespace
}  // namespace tolvane::bench
