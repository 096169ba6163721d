/*
 * Checks a stereo delay line counted in samples, and the conversion from milliseconds that yields
 * such a count. Tests push numbered frames through process, which overwrites l and r in place, so
 * the expected output follows from the frame index alone and is compared exactly. Changing the
 * delay must leave the recorded history usable, while clear drops it.
 */
#include "tolvane/dsp/stereo_delay_line.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvane::dsp {
namespace {

TEST(DelayMsToSamples, ConversionTable) {
    struct Case {
        float ms;
        std::size_t samples;
    };
    // The finite rows work out at 48 samples per ms, rounded and then limited: 0.03125 ms is 1.5
    // and gives 2, 0.01 ms is 0.48 and gives 0, 682.6875 ms is 32769 and gives 32767. Negative
    // values and NaN give 0.
    const Case cases[] = {
        {10.0f, 480},
        {250.0f, 12000},
        {0.03125f, 2},
        {0.01f, 0},
        {0.0f, 0},
        {-5.0f, 0},
        {682.6875f, 32767},
        {1000.0f, 32767},
        {120.0f, 5760},
        {35.5f, 1704},
        {-10.0f, 0},
        {5000.0f, 32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delay_ms_to_samples(c.ms), c.samples) << c.ms;
}

// Feeds frame n as (n+1, -(n+1)) so silence (0, 0) is never a real input.
float in_l(std::size_t n) {
    return static_cast<float>(n + 1);
}
float in_r(std::size_t n) {
    return -static_cast<float>(n + 1);
}

TEST(StereoDelayLine, ZeroDelayPassesThroughAndAdvances) {
    StereoDelayLine line(0);
    for (std::size_t n = 0; n < 100; ++n) {
        float l = in_l(n), r = in_r(n);
        line.process(l, r);
        EXPECT_EQ(l, in_l(n));
        EXPECT_EQ(r, in_r(n));
    }
    // The write position moves on even when nothing is delayed.
    EXPECT_EQ(line.write_pos(), 100u);
}

TEST(StereoDelayLine, DelaysExactlyAcrossTheWrap) {
    constexpr std::size_t kDelay = 480;
    StereoDelayLine line(kDelay);
    // Two full laps and a bit, so reads cross the end of the buffer more than once.
    for (std::size_t n = 0; n < DELAY_LINE_SIZE * 2 + 1000; ++n) {
        float l = in_l(n);
        float r = in_r(n);
        line.process(l, r);
        if (n < kDelay) {
            ASSERT_EQ(l, 0.0f) << n;
            ASSERT_EQ(r, 0.0f) << n;
        } else {
            ASSERT_EQ(l, in_l(n - kDelay)) << n;
            ASSERT_EQ(r, in_r(n - kDelay)) << n;
        }
        if (n + 1 == DELAY_LINE_SIZE) {
            EXPECT_EQ(line.write_pos(), 0u);
        }
    }
}

TEST(StereoDelayLine, LimitsOversizedDelays) {
    StereoDelayLine line(40000);
    EXPECT_EQ(line.delay(), DELAY_LINE_SIZE - 1);
    line.set_delay(10);
    EXPECT_EQ(line.delay(), 10u);
    // The extreme value, where adding anything to the delay would wrap around.
    line.set_delay(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(line.delay(), DELAY_LINE_SIZE - 1);
}

TEST(StereoDelayLine, SetDelayUpAndDownHasNoSilentGap) {
    StereoDelayLine line(0);
    std::size_t n = 0;
    for (; n < 1000; ++n) {
        float l = in_l(n), r = in_r(n);
        line.process(l, r);
    }
    // Frames recorded at delay 0 must already be there: the next one, n = 1000, returns frame 520.
    line.set_delay(480);
    for (std::size_t k = 0; k < 10; ++k, ++n) {
        float l = in_l(n), r = in_r(n);
        line.process(l, r);
        EXPECT_EQ(l, in_l(n - 480));
        EXPECT_EQ(r, in_r(n - 480));
    }
    line.set_delay(0);
    float l = in_l(n), r = in_r(n);
    line.process(l, r);
    EXPECT_EQ(l, in_l(n));
    EXPECT_EQ(r, in_r(n));
}

TEST(StereoDelayLine, LongerDelayReplaysSilenceWhereNothingWasRecorded) {
    StereoDelayLine line(0);
    for (std::size_t n = 0; n < 10; ++n) {
        float l = in_l(n), r = in_r(n);
        line.process(l, r);
    }
    line.set_delay(20);
    // Only 10 frames exist and the delay reaches back 20; a non-zero input shows it is not passed
    // through.
    float l = 5.0f, r = 5.0f;
    line.process(l, r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
}

// Clearing forgets the history but not the delay: what comes out next is
// silence for `delay` frames, then the frames put in after the clear.
TEST(StereoDelayLine, ClearForgetsTheHistoryKeepsTheDelay) {
    StereoDelayLine line(3);
    for (int i = 1; i <= 10; ++i) {
        float l = static_cast<float>(i), r = -static_cast<float>(i);
        line.process(l, r);
    }
    line.clear();
    EXPECT_EQ(line.delay(), 3u);
    for (int i = 1; i <= 5; ++i) {
        // Starts at 101 to stand apart from the old 1 to 10: i = 4 must return 101, and a leftover
        // 8 would show at i = 1.
        float l = 100.0f + static_cast<float>(i), r = 0.0f;
        line.process(l, r);
        EXPECT_EQ(l, i <= 3 ? 0.0f : 100.0f + static_cast<float>(i - 3)) << i;
        EXPECT_EQ(r, 0.0f);
    }
}

}  // namespace
}  // namespace tolvane::dsp
