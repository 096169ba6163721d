/*
 * Checks with exact values how samples travel from the ring into a device buffer. A test pushes
 * known samples, renders them into a buffer of some channel count, then compares the buffer and
 * often the silence counter. The plain path hands ring samples out in order whatever the channel
 * count, while the delayed path takes them as left/right pairs and sends them through a delay
 * line. Sixteen-bit buffers get their values by way of to_s16. Ring, counter and delay line keep
 * their state between renders, so a second render in a test depends on the first.
 */
#include "audio/render.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tolvane::audio {
namespace {

// Clamping has to come before the cast, because converting NaN or an out-of-range float to an
// integer is undefined in C++. The cast drops the fraction: 0.5 * 32767 = 16383.5 gives 16383, and
// -0.5 gives -16383.
TEST(ToS16, ClampsScalesBy32767AndTruncates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {2.0f, 32767},
        {-2.0f, -32767},
        {0.0f, 0},
        {1000.0f / 32768, 999},
        {-1000.0f / 32768, -999},
        {1.0f / 32768, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_s16(c.in), c.out) << c.in;
}

TEST(ToS16, SixteenBitSamplesComeBackOneStepTowardZero) {
    for (int x = -32768; x <= 32767; ++x) {
        const std::int16_t back = to_s16(static_cast<float>(x) / 32768.0f);
        // Dividing by 32768 but scaling by 32767 leaves slightly less than x, which truncation
        // turns into the next step toward zero: 1000 becomes 999.97, then 999. At the bottom,
        // -32768 becomes exactly -1.0 and so -32767.
        const int expected = x > 0 ? x - 1 : (x < 0 ? std::max(x + 1, -32767) : 0);
        ASSERT_EQ(back, expected) << x;
    }
}

struct Ring {
    explicit Ring(std::size_t capacity) : ends(*create_ring(capacity)) {}
    // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but
    // runs on.
    void push(std::initializer_list<float> values) {
        for (float v : values)
            ASSERT_TRUE(ends.first.push(v));
    }
    std::pair<RingProducer, RingConsumer> ends;
    SilenceCount silence;
    RingConsumer& consumer() { return ends.second; }
};

TEST(RenderPlain, OneRingSamplePerOutputSampleThenSilence) {
    Ring ring(16);
    ring.push({0.1f, -0.2f, 0.3f, -0.4f, 0.5f});
    // The 9.0 fill proves that the sixth sample, for which the ring has nothing, is overwritten
    // with 0.0.
    std::vector<float> out(6, 9.0f);  // 2 frames of 3 channels
    render_plain(ring.consumer(), out, 3, ring.silence);
    EXPECT_EQ(out, (std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, 0.0f}));

    std::vector<std::int16_t> s16(4, 7);
    ring.push({1.0f, -0.5f});
    render_plain(ring.consumer(), s16, 2, ring.silence);
    EXPECT_EQ(s16, (std::vector<std::int16_t>{32767, -16383, 0, 0}));
}

// A pair of ring samples is one frame of the stream, whatever the device's
// channels; a frame that found the ring empty is a frame of silence.
TEST(RenderPlain, CountsTheFramesThatFoundTheRingEmpty) {
    Ring ring(16);
    ring.push({0.1f, 0.2f});
    std::vector<float> out(8);  // 4 stereo frames
    render_plain(ring.consumer(), out, 2, ring.silence);
    EXPECT_EQ(ring.silence.silent_frames(), 3u);
    // This frame ends the first silent run, so the one silent frame after it opens a second: 3 + 1
    // frames in 2 runs.
    ring.push({0.3f, 0.4f});
    std::vector<std::int16_t> mono(4);  // 4 samples of one channel: still 2 frames
    render_plain(ring.consumer(), mono, 1, ring.silence);
    EXPECT_EQ(ring.silence.silent_frames(), 4u);
    EXPECT_EQ(ring.silence.runs(), 2u);
}

TEST(RenderPlain, EmptyBufferTakesNothing) {
    Ring ring(4);
    ring.push({0.25f});
    render_plain(ring.consumer(), std::span<float>(), 2, ring.silence);
    EXPECT_EQ(ring.consumer().pop(), 0.25f);
}

TEST(RenderDelayed, WritesLeftAndRightAndLeavesLaterChannelsAlone) {
    Ring ring(16);
    ring.push({0.1f, 0.2f, 0.3f, 0.4f});
    dsp::StereoDelayLine line(0);
    const std::atomic<std::size_t> delay{0};
    std::vector<float> out(12, 0.0f);  // 3 frames of 4 channels
    render_delayed(line, delay, ring.consumer(), out, 4, ring.silence);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0, 0, 0.3f, 0.4f, 0, 0, 0, 0, 0, 0}));
    // Whatever was in channels 3 and 4 stays there.
    std::vector<float> dirty(4, 5.0f);
    // The ring is empty by now, so left and right are overwritten with zeros.
    render_delayed(line, delay, ring.consumer(), dirty, 4, ring.silence);
    EXPECT_EQ(dirty, (std::vector<float>{0, 0, 5.0f, 5.0f}));
}

// The pairs are (0.1, 0.2), (0.3, 0.4) and 0.5 with no partner, so three mono frames use up five
// samples. The plain render would have used three.
TEST(RenderDelayed, MonoTakesTwoRingSamplesPerFrameAndDropsTheRight) {
    Ring ring(16);
    ring.push({0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    dsp::StereoDelayLine line(0);
    const std::atomic<std::size_t> delay{0};
    std::vector<std::int16_t> out(3, 1);
    render_delayed(line, delay, ring.consumer(), out, 1, ring.silence);
    EXPECT_EQ(out, (std::vector<std::int16_t>{to_s16(0.1f), to_s16(0.3f), to_s16(0.5f)}));
    EXPECT_FALSE(ring.consumer().pop().has_value());  // the lone 0.5 went as a left sample
}

TEST(RenderDelayed, ALoneLeftSampleGetsASilentRight) {
    Ring ring(4);
    ring.push({0.75f});
    dsp::StereoDelayLine line(0);
    const std::atomic<std::size_t> delay{0};
    std::vector<float> out(2, 9.0f);
    render_delayed(line, delay, ring.consumer(), out, 2, ring.silence);
    EXPECT_EQ(out, (std::vector<float>{0.75f, 0.0f}));
}

TEST(RenderDelayed, CountsTheFramesThatFoundTheRingEmpty) {
    Ring ring(16);
    ring.push({0.1f, 0.2f, 0.3f, 0.4f});
    dsp::StereoDelayLine line(0);
    const std::atomic<std::size_t> delay{0};
    std::vector<float> out(15);  // 5 frames of 3 channels
    // Two of the five frames come from the ring; the other three are silent in one run, and the
    // call returns that same 3.
    EXPECT_EQ(render_delayed(line, delay, ring.consumer(), out, 3, ring.silence), 3u);
    EXPECT_EQ(ring.silence.silent_frames(), 3u);
    EXPECT_EQ(ring.silence.runs(), 1u);
}

TEST(RenderDelayed, FramesPassThroughTheDelayLine) {
    Ring ring(64);
    for (int i = 1; i <= 8; ++i)
        ring.push({i * 0.01f, -i * 0.01f});
    dsp::StereoDelayLine line(0);
    // This value, not the 0 given to the constructor, sets the delay of the render.
    const std::atomic<std::size_t> delay{3};
    std::vector<float> out(16, 9.0f);
    render_delayed(line, delay, ring.consumer(), out, 2, ring.silence);
    for (int f = 0; f < 8; ++f) {
        // The first three frames come out as silence, then frame 3 carries the first input, 0.01,
        // and frame 7 the fifth, 0.05.
        const float l = f < 3 ? 0.0f : (f - 2) * 0.01f;
        EXPECT_EQ(out[2 * f], l) << f;
        EXPECT_EQ(out[2 * f + 1], -l) << f;
    }
    EXPECT_EQ(line.write_pos(), 8u);
    EXPECT_EQ(line.delay(), 3u);
}

TEST(RenderDelayed, ANewDelayTakesEffectAtTheNextBuffer) {
    Ring ring(64);
    for (int i = 1; i <= 8; ++i)
        ring.push({i * 0.01f, -i * 0.01f});
    dsp::StereoDelayLine line(0);
    std::atomic<std::size_t> delay{0};
    std::vector<float> out(8, 9.0f);
    render_delayed(line, delay, ring.consumer(), out, 2, ring.silence);
    EXPECT_EQ(out[6], 4 * 0.01f);
    // Set between buffers: the next buffer replays the history 2 frames back.
    delay.store(2);
    render_delayed(line, delay, ring.consumer(), out, 2, ring.silence);
    for (int f = 0; f < 4; ++f) {
        // The second buffer takes in frames 5 to 8 but plays 3 to 6, so frames 3 and 4 are heard
        // twice.
        EXPECT_EQ(out[2 * f], (f + 3) * 0.01f) << f;
        EXPECT_EQ(out[2 * f + 1], -(f + 3) * 0.01f) << f;
    }
}

}  // namespace
}  // namespace tolvane::audio
