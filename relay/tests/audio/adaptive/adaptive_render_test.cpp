#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "playout_world.hpp"

namespace tolvane::audio::adaptive::testing {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct HoldCase {
    std::string name;
    World world;
    double ppm;        // where the correction settles
    double ppm_swing;  // how far it may move about that
};

class HoldsTheTarget : public ::testing::TestWithParam<HoldCase> {};

// Loss, bursts and clock differences on either side: the latency over the
// stream's timeline stays at the target, the correction settles at the
// clocks' difference (missing datagrams do not bias it), and the device never
// runs dry.
TEST_P(HoldsTheTarget, OverTheSecondHalf) {
    const HoldCase& c = GetParam();
    const Heard h = play(c.world);
    const auto latency = tail(h.latency_ms, 0.5);
    const auto ppm = tail(h.ratio_ppm, 0.5);
    EXPECT_NEAR(median(latency), c.world.target_ms, 0.1);
    EXPECT_NEAR(smallest(latency), c.world.target_ms, 0.5);
    EXPECT_NEAR(largest(latency), c.world.target_ms, 0.5);
    EXPECT_NEAR(median(ppm), c.ppm, 10.0);
    EXPECT_LE(largest(ppm), c.ppm + c.ppm_swing);
    EXPECT_GE(smallest(ppm), c.ppm - c.ppm_swing);
    EXPECT_EQ(h.device_dry, 0u);
    EXPECT_EQ(h.stats->late_concealments.load(), 0u);
    EXPECT_EQ(h.stats->dropped_frames.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Adaptive, HoldsTheTarget,
    ::testing::Values(HoldCase{"steady", World{}, 0, 5},
                      HoldCase{"steady_at_5ms", World{.target_ms = 5}, 0, 5},
                      HoldCase{"loss2", World{.loss = 0.02}, 0, 50},
                      HoldCase{"loss20", World{.loss = 0.2}, 0, 50},
                      HoldCase{"burst3", World{.burst_len = 3}, 0, 50},
                      HoldCase{"sender_fast", World{.seconds = 60, .sender_ppm = 200}, 200, 20},
                      HoldCase{"sender_slow", World{.seconds = 60, .sender_ppm = -200}, -200, 20},
                      HoldCase{"device_fast", World{.seconds = 60, .device_ppm = 300}, -300, 20},
                      HoldCase{"device_slow", World{.seconds = 60, .device_ppm = -300}, 300, 20}),
    [](const auto& info) { return info.param.name; });

// Each lost datagram is one concealment of its frames, played in time: no
// silence after the start.
TEST(AdaptiveRender, ConcealsEachLostDatagramInTime) {
    World w{.loss = 0.05};
    const std::size_t sent = static_cast<std::size_t>(w.seconds * 1e9 / kDatagramNs);
    const std::size_t lost = sent - send(w).size();
    const Heard h = play(w);
    // Runs of lost datagrams are one concealment each.
    EXPECT_LE(h.stats->concealments.load(), lost);
    EXPECT_GE(h.stats->concealments.load(), lost * 8 / 10);
    // The last datagrams' loss may be still to play.
    EXPECT_NEAR(static_cast<double>(h.stats->concealed_frames.load()),
                static_cast<double>(lost * kDatagramFrames), 2.0 * kDatagramFrames);
    EXPECT_LT(longest_silence(h, kSecond / 2), 4u);
}

// What the losses sound like, on the left channel: a tone goes on without
// a step beyond its own (where the repeat unit is no whole number of its
// periods too, which the right channel's ramp makes common), and noise goes
// on at its level, with no quiet hole where a datagram was lost. The output
// thread wakes late now and then, so concealments start and end at every
// point of a datagram.
TEST(AdaptiveRender, ConcealedLossesAreHeardWithoutASeam) {
    const World lossy{.target_ms = 10, .loss = 0.02, .wake_late_ms = 2, .wake_late_p = 0.3};
    // Past the start's fade-in.
    const auto settled = [](const Heard& h) {
        return static_cast<std::size_t>(
            std::lower_bound(h.at_ns.begin(), h.at_ns.end(), kSecond / 2) - h.at_ns.begin());
    };
    const Heard t = play(lossy);
    ASSERT_GT(t.stats->concealments.load(), 50u);
    float step = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = settled(t) + 1; i < t.left.size(); ++i)
        if (std::abs(t.left[i] - t.left[i - 1]) > step) {
            step = std::abs(t.left[i] - t.left[i - 1]);
            at = i;
        }
    const double own = 0.5 * 2 * std::sin(std::numbers::pi * 440.0 / kRate);
    EXPECT_LE(step, 1.5 * own) << "at " << static_cast<double>(t.at_ns[at]) / 1e9 << " s";

    World noise = lossy;
    noise.signal = Signal::Noise;
    const Heard n = play(noise);
    ASSERT_GT(n.stats->concealments.load(), 50u);
    constexpr std::size_t kWindow = kDatagramFrames;
    double quietest = 1.0;
    for (std::size_t i = settled(n); i + kWindow <= n.left.size(); i += kWindow / 4) {
        double energy = 0.0;
        for (std::size_t k = i; k < i + kWindow; ++k)
            energy += static_cast<double>(n.left[k]) * n.left[k];
        quietest = std::min(quietest, std::sqrt(energy / kWindow));
    }
    // The noise's own quietest 5 ms are about 0.15 (its RMS is 0.2).
    EXPECT_GT(quietest, 0.12);
}

// A lost datagram is concealed before the device is down to its low water
// once the next one has come: an output thread that then wakes 2 ms late
// still finds audio in the device. Only a loss noticed when the device is
// already low (its successor not come yet) leaves it to the low water.
TEST(AdaptiveRender, ALossIsConcealedWithRoomForALateWakeUp) {
    const Heard h =
        play(World{.target_ms = 10, .loss = 0.02, .wake_late_ms = 2, .wake_late_p = 0.3});
    EXPECT_GT(h.stats->concealments.load(), 50u);
    EXPECT_LE(h.device_dry * 5, h.stats->concealments.load());
    EXPECT_EQ(h.stats->late_concealments.load(), 0u);
    EXPECT_NEAR(median(tail(h.latency_ms, 0.5)), 10.0, 0.2);
}

// Jitter beyond a low target: the late datagrams are concealed and dropped,
// the device never runs dry and nothing falls silent.
TEST(AdaptiveRender, JitterBeyondTheTargetIsConcealedNotSilent) {
    const Heard h = play(World{.target_ms = 5, .jitter_ms = 4});
    EXPECT_EQ(h.device_dry, 0u);
    EXPECT_GT(h.stats->late_concealments.load(), 0u);
    EXPECT_GE(h.stats->late_datagrams.load(), h.stats->late_concealments.load());
    EXPECT_LT(longest_silence(h, kSecond / 2), 4u);
    EXPECT_NEAR(median(tail(h.latency_ms, 0.5)), 5.0, 0.2);
}

// A network stall: one concealment, the stalled datagrams dropped as late,
// and the stream goes on exactly where it would have been: same latency,
// same alignment of frames to time.
TEST(AdaptiveRender, StallKeepsTheStreamAligned) {
    const Heard h = play(World{.stall_at_s = 10, .stall_ms = 100});
    EXPECT_EQ(h.stats->concealments.load(), 1u);
    EXPECT_EQ(h.stats->late_concealments.load(), 1u);
    EXPECT_GE(h.stats->late_datagrams.load(), 15u);
    const double before = offset_at(h, 9 * kSecond);
    const double after = offset_at(h, 11 * kSecond);
    ASSERT_GE(before, 0.0);
    EXPECT_NEAR(after, before, 2.0);
    EXPECT_NEAR(median(tail(h.latency_ms, 0.5)), 10.0, 0.1);
}

// A path that got 20 ms longer: the datagrams keep coming late, the render
// starts again from them at the target instead of concealing for ever.
TEST(AdaptiveRender, LongerPathIsFollowed) {
    const Heard h = play(World{.longer_at_s = 10, .longer_ms = 20});
    EXPECT_NEAR(median(tail(h.latency_ms, 0.5)), 10.0, 0.1);
    EXPECT_EQ(h.stats->silences.load(), 0u);
    // The stream plays on: the offset moved by the 20 ms once.
    const double moved = offset_at(h, 20 * kSecond) - offset_at(h, 9 * kSecond);
    EXPECT_NEAR(moved, 20.0 * kRate / 1000.0, 96.0);
}

// A sender that pauses for two seconds: concealment fades out, the stream
// counts as stopped (silence), and plays at the target again once it is back.
TEST(AdaptiveRender, PausedSenderIsSilenceThenPlaysAgain) {
    const Heard h = play(World{.pause_at_s = 10, .pause_s = 2});
    EXPECT_EQ(h.stats->silences.load(), 1u);
    EXPECT_GT(h.stats->silence_frames.load(), kRate);
    EXPECT_NEAR(median(tail(h.latency_ms, 0.6)), 10.0, 0.1);
    EXPECT_LT(longest_silence(h, 13 * kSecond), 4u);
}

struct AutoCase {
    std::string name;
    World world;
    double low;  // the target picked, at the end
    double high;
};

class AutoTarget : public ::testing::TestWithParam<AutoCase> {};

// `--buffer-ms auto`: the target follows what the network and the machine
// need, and once learnt, late datagrams are rare.
TEST_P(AutoTarget, PicksWhatTheStreamNeeds) {
    const AutoCase& c = GetParam();
    const Heard h = play(c.world);
    const double target = h.stats->target_ms.load();
    EXPECT_GE(target, c.low);
    EXPECT_LE(target, c.high);
    EXPECT_NEAR(median(tail(h.latency_ms, 0.5)), target, 0.5);
    EXPECT_LE(h.device_dry, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Adaptive, AutoTarget,
    ::testing::Values(
        AutoCase{"steady", World{.tuner = TunerConfig{}, .seconds = 60}, 2.5, 3.5},
        AutoCase{"jitter4", World{.tuner = TunerConfig{}, .seconds = 60, .jitter_ms = 4}, 6.0, 8.0},
        AutoCase{"jitter10", World{.tuner = TunerConfig{}, .seconds = 60, .jitter_ms = 10}, 12.0,
                 14.0},
        AutoCase{"loss2", World{.tuner = TunerConfig{}, .seconds = 60, .loss = 0.02}, 2.5, 4.0},
        // One stall a minute is what the rule allows: no target for it.
        AutoCase{"one_stall",
                 World{.tuner = TunerConfig{}, .seconds = 60, .stall_at_s = 30, .stall_ms = 100},
                 2.5, 3.5},
        // An output thread that wakes 8 ms late now and then.
        AutoCase{
            "late_wakeups",
            World{.tuner = TunerConfig{}, .seconds = 60, .wake_late_ms = 8, .wake_late_p = 0.01},
            10.0, 13.0},
        AutoCase{
            "bounded",
            World{.tuner = TunerConfig{.min_ms = 5, .max_ms = 8}, .seconds = 30, .jitter_ms = 10},
            8.0, 8.0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::audio::adaptive::testing

namespace tolvane::audio::adaptive::testing {
namespace {

// An output thread kept from running until the device ran dry: what the
// device would have played meanwhile is skipped at once, so the latency is
// back at the target right after, not a second later per ms.
TEST(AdaptiveRender, LateWakeUpLeavesNoLatencyBehind) {
    const Heard h = play(World{.target_ms = 5, .wake_late_ms = 20, .wake_late_p = 0.002});
    ASSERT_GT(h.device_dry, 0u);
    EXPECT_GT(h.stats->dropped_frames.load(), 0u);
    EXPECT_NEAR(median(tail(h.latency_ms, 0.2)), 5.0, 0.2);
    // Each 20 ms late wake-up is caught up within the next 100 ms reading.
    std::size_t high = 0;
    for (const double ms : tail(h.latency_ms, 0.2))
        high += ms > 6.0 ? 1 : 0;
    EXPECT_LE(high, 2 * h.device_dry);
}

}  // namespace
}  // namespace tolvane::audio::adaptive::testing
