#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "audio/adaptive/target_tuner.hpp"

namespace tolvane::audio::adaptive {
namespace {

// Feeds `seconds` seconds of 200 datagrams each, whose lateness in ms
// `lateness(second, i)` gives, and returns the target after each second.
std::vector<double> run(TargetTuner& t, int seconds,
                        const std::function<double(int, int)>& lateness) {
    std::vector<double> targets;
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < 200; ++i)
            t.arrival(lateness(s, i));
        t.tick();
        targets.push_back(t.target_ms());
    }
    return targets;
}

TEST(TargetTuner, CleanStreamComesDownToTheFloor) {
    TargetTuner t(TunerConfig{});
    const auto targets = run(t, 30, [](int, int) { return 0.0; });
    EXPECT_EQ(targets.front(), TargetTuner::kStartMs - TargetTuner::kLearnFallMsPerS);
    // Floor: the overhead alone, 3 ms.
    EXPECT_DOUBLE_EQ(targets.back(), 3.0);
}

TEST(TargetTuner, JitterIsCoveredWithTheOverhead) {
    TargetTuner t(TunerConfig{});
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 4.0);
    const auto targets = run(t, 60, [&](int, int) { return u(rng); });
    EXPECT_NEAR(targets.back(), 4.0 + 3.0, 0.05);
}

// One stall a minute is what the rule allows: the target ignores it. Two in
// a minute raise it at once to what they needed; it comes down once the
// two minutes it remembers hold no more than two bad seconds, slowly.
TEST(TargetTuner, StallsRaiseItOnlyWhenTheyRecur) {
    TargetTuner t(TunerConfig{});
    const auto once = run(t, 40, [](int s, int i) { return s == 20 && i < 20 ? 100.0 : 0.0; });
    EXPECT_DOUBLE_EQ(once.back(), 3.0);

    const auto twice = run(t, 2, [](int, int i) { return i < 20 ? 100.0 : 0.0; });
    EXPECT_DOUBLE_EQ(twice.back(), 103.0);
    const auto remembered = run(t, 95, [](int, int) { return 0.0; });
    EXPECT_DOUBLE_EQ(remembered.back(), 103.0);
    // The first stall leaves the window at 140 s: kFallMsPerS a second from
    // then on.
    const auto after = run(t, 40, [](int, int) { return 0.0; });
    EXPECT_NEAR(after.back(), 103.0 - 37 * TargetTuner::kFallMsPerS, 2 * TargetTuner::kFallMsPerS);
}

TEST(TargetTuner, LateWakeUpsCountLikeLateDatagrams) {
    TargetTuner t(TunerConfig{});
    for (int s = 0; s < 30; ++s) {
        t.wake(s % 5 == 0 ? 6.0 : 0.5);
        t.tick();
    }
    EXPECT_DOUBLE_EQ(t.target_ms(), 6.0 + 3.0);
}

TEST(TargetTuner, StaysWithinItsBounds) {
    TargetTuner low(TunerConfig{.min_ms = 5.0, .max_ms = 20.0});
    EXPECT_DOUBLE_EQ(run(low, 30, [](int, int) { return 0.0; }).back(), 5.0);
    TargetTuner high(TunerConfig{.min_ms = 5.0, .max_ms = 20.0});
    EXPECT_DOUBLE_EQ(run(high, 5, [](int, int) { return 50.0; }).back(), 20.0);
}

// An event (a late datagram concealed) raises the target within the second,
// before the second closes, once it is the second bad one of the window.
TEST(TargetTuner, EventsRaiseItAtOnce) {
    TargetTuner t(TunerConfig{});
    run(t, 20, [](int s, int) { return s == 5 ? 8.0 : 0.0; });
    EXPECT_DOUBLE_EQ(t.target_ms(), 3.0);
    t.arrival(8.0);
    t.event();
    EXPECT_DOUBLE_EQ(t.target_ms(), 11.0);
}

}  // namespace
}  // namespace tolvane::audio::adaptive
