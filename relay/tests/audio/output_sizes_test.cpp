/*
 * Pins the arithmetic that turns a buffer time in milliseconds into a ring capacity in samples and
 * a device buffer in frames, including truncation, wrap-around and the lower bound.
 */
#include "audio/output_sizes.hpp"

#include <gtest/gtest.h>

namespace tolvane::audio {
namespace {

TEST(OutputSizes, RingHoldsFourTimesTheTargetIn64BitArithmetic) {
    // 10 ms of 48 kHz stereo is 960 samples, times four is 3840.
    EXPECT_EQ(ring_capacity(10, 48000, 2), 3840u);
    EXPECT_EQ(ring_capacity(0, 48000, 2), 0u);
    EXPECT_EQ(ring_capacity(1, 44100, 1), 176u);  // 176.4 truncated once, at the end
    EXPECT_EQ(ring_capacity(4294967295u, 192000, 8), 26388279060480ull);
}

TEST(OutputSizes, FixedBufferWrapsIn32BitsAndHasA64FrameFloor) {
    EXPECT_EQ(fixed_buffer_frames(48000, 10), 480u);
    EXPECT_EQ(fixed_buffer_frames(48000, 1), 64u);  // 48 raised
    // Zero milliseconds still gives the floor, whereas the ring capacity for zero is 0.
    EXPECT_EQ(fixed_buffer_frames(48000, 0), 64u);
    EXPECT_EQ(fixed_buffer_frames(44100, 10), 441u);
    // 48000 * 89479 = 4294992000 wraps to 24704: 24 frames, raised to 64.
    EXPECT_EQ(fixed_buffer_frames(48000, 89479), 64u);
    // 48000 * 100000 wraps to 505032704.
    EXPECT_EQ(fixed_buffer_frames(48000, 100000), 505032u);
}

}  // namespace
}  // namespace tolvane::audio
