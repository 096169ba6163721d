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

}  // namespace
}  // namespace tolvane::bench
