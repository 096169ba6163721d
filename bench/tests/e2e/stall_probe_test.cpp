#include "e2e/stall_probe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::bench {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT0 = 1'000'000 * kMs;
// An under-run falls on a stall of at least 4 ms of the machine's own, from
// 1 ms before its start to 2 ms after its end.
constexpr OnStallRule kRule{.min_ns = 4 * kMs, .before_ns = 1 * kMs, .after_ns = 2 * kMs};

struct Case {
    std::string name;
    std::vector<std::int64_t> underruns_ms;  // after kT0
    std::vector<Stall> stalls;               // from_ns after kT0
    std::uint64_t on_stall;
};

class UnderrunsOnStalls : public ::testing::TestWithParam<Case> {};

TEST_P(UnderrunsOnStalls, Count) {
    const Case& c = GetParam();
    std::vector<std::int64_t> underruns;
    for (auto t : c.underruns_ms)
        underruns.push_back(kT0 + t * kMs);
    std::vector<Stall> stalls = c.stalls;
    for (auto& s : stalls)
        s.from_ns += kT0;
    EXPECT_EQ(underruns_on_stalls(underruns, stalls, kRule), c.on_stall);
}

// A stall from 100 ms on, 10 ms long: under-runs count from 99 ms to 112 ms.
const Stall kStall{.from_ns = 100 * kMs, .length_ns = 10 * kMs};

INSTANTIATE_TEST_SUITE_P(
    Cases, UnderrunsOnStalls,
    ::testing::Values(
        Case{"InsideTheStall", {105}, {kStall}, 1},
        Case{"EdgesOfTheWindowCount", {99, 112}, {kStall}, 2},
        Case{"JustOutsideTheWindow", {98, 113}, {kStall}, 0},
        // A stall that begins after the device ran dry did not empty it.
        Case{"StallAfterTheUnderrun", {90}, {kStall}, 0},
        Case{"SeveralUnderrunsOnOneStall", {100, 104, 111}, {kStall}, 3},
        // Both CPUs stalled at once: still one under-run.
        Case{"OneUnderrunOnTwoStalls",
             {105},
             {kStall, {.from_ns = 101 * kMs, .length_ns = 8 * kMs, .cpu = 1}},
             1},
        Case{"StallTooShort", {101}, {{.from_ns = 100 * kMs, .length_ns = 3 * kMs}}, 0},
        // 10 ms late, 7 of them waiting for other threads of this machine:
        // the machine's part is 3 ms, too short.
        Case{"MostlyQueuedBehindOtherThreads",
             {105},
             {{.from_ns = 100 * kMs, .length_ns = 10 * kMs, .queued_ns = 7 * kMs}},
             0},
        Case{"NoStalls", {105}, {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ShareOnStalls, OverlapsCountOnceAndTheWindowClips) {
    // Window 0..100 ms. Spans (1 ms before, 2 ms after): 9..22 and 14..27
    // overlap into 9..27 (18 ms); 95..107 is clipped to 95..100 (5 ms); the
    // short stall and the one before the window add nothing.
    const std::vector<Stall> stalls{
        {.from_ns = kT0 + 15 * kMs, .length_ns = 10 * kMs, .cpu = 1},
        {.from_ns = kT0 + 10 * kMs, .length_ns = 10 * kMs},
        {.from_ns = kT0 + 96 * kMs, .length_ns = 9 * kMs},
        {.from_ns = kT0 + 50 * kMs, .length_ns = 3 * kMs},
        {.from_ns = kT0 - 40 * kMs, .length_ns = 10 * kMs},
    };
    EXPECT_NEAR(share_on_stalls(stalls, kT0, kT0 + 100 * kMs, kRule), 0.23, 1e-9);
}

TEST(StallsBetween, CountsByTheMachinePartInsideTheWindow) {
    const std::vector<Stall> stalls{
        {.from_ns = kT0 - 1, .length_ns = 50 * kMs},  // before the window
        {.from_ns = kT0, .length_ns = 6 * kMs},
        {.from_ns = kT0 + 10 * kMs, .length_ns = 9 * kMs, .queued_ns = 6 * kMs},
        {.from_ns = kT0 + 20 * kMs, .length_ns = 4 * kMs},  // not longer than 4 ms
        {.from_ns = kT0 + 100 * kMs, .length_ns = 12 * kMs},
    };
    const auto f = stalls_between(stalls, kT0, kT0 + 100 * kMs, 4 * kMs);
    EXPECT_EQ(f.longer, 2u);
    EXPECT_EQ(f.longest_ns, 12 * kMs);
}

TEST(StallTracker, LateWakeUpsInARowAreOneStall) {
    StallTracker t(1);
    // On time, then one wake-up 18 ms late, then on time: one stall of 18 ms.
    EXPECT_FALSE(t.wake(kT0, kMs / 10, 0));
    EXPECT_FALSE(t.wake(kT0 + 1 * kMs, 18 * kMs, 2 * kMs));
    auto one = t.wake(kT0 + 20 * kMs, kMs / 10, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->from_ns, kT0 + 1 * kMs);
    EXPECT_EQ(one->length_ns, 18 * kMs);
    EXPECT_EQ(one->queued_ns, 2 * kMs);
    EXPECT_EQ(one->cpu, 1);

    // A CPU run in slices: every 2.7 ms a wake-up 1.7 ms late, for 40 ms.
    // None is a stall alone; together they are one of 40 ms.
    std::int64_t deadline = kT0 + 100 * kMs;
    for (int i = 0; i < 15; ++i) {
        EXPECT_FALSE(t.wake(deadline, 1'700'000, 100'000));
        deadline += 2'700'000;
    }
    auto crawl = t.wake(deadline, kMs / 10, 0);
    ASSERT_TRUE(crawl);
    EXPECT_EQ(crawl->from_ns, kT0 + 100 * kMs);
    EXPECT_EQ(crawl->length_ns, 14 * 2'700'000 + 1'700'000);
    EXPECT_EQ(crawl->queued_ns, 15 * 100'000);
}

TEST(StallTracker, ShortLatenessIsNoStall) {
    StallTracker t(0);
    // Each 1.5 ms late but alone: too short, however often.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(t.wake(kT0 + i * 10 * kMs, 1'500'000, 0));
        EXPECT_FALSE(t.wake(kT0 + i * 10 * kMs + 2 * kMs, kMs / 2, 0));
    }
    // Late by less than a tick at every wake-up: ordinary timer latency.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(t.wake(kT0 + 100 * kMs + i * kMs, 900'000, 0));
    // A stall still open when the watch ends is kept.
    EXPECT_FALSE(t.wake(kT0 + 200 * kMs, 5 * kMs, 0));
    auto last = t.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->length_ns, 5 * kMs);
    EXPECT_FALSE(t.finish());
}

}  // namespace
}  // namespace tolvane::bench
