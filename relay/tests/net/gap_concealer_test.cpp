#include "net/gap_concealer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/sample_ring.hpp"

namespace tolvane::net {
namespace {

constexpr std::size_t kFrames = 240;
constexpr std::size_t kFade = GapConcealer::kFadeFrames;

// A datagram payload of `frames` frames, every sample `value`.
std::vector<std::byte> payload(std::int16_t value, std::size_t frames = kFrames) {
    std::vector<std::byte> d;
    for (std::size_t i = 0; i < 2 * frames; ++i) {
        d.push_back(static_cast<std::byte>(value & 0xff));
        d.push_back(static_cast<std::byte>((value >> 8) & 0xff));
    }
    return d;
}

struct Fixture {
    std::shared_ptr<audio::AdaptiveLink> link = std::make_shared<audio::AdaptiveLink>();
    std::pair<audio::RingProducer, audio::RingConsumer> ring = *audio::create_ring(2 * 48000);
    RxStats stats;

    std::vector<float> left_channel() {
        std::vector<float> stereo(ring.second.fill());
        const std::size_t got = ring.second.pop_frames(stereo, 2);
        std::vector<float> left;
        for (std::size_t f = 0; f < got; ++f)
            left.push_back(stereo[2 * f]);
        return left;
    }
};

// Two lost datagrams between a loud one and the next: the ring gets their
// length of fill, ramping from the last sample to silence, and the next
// datagram fades in from silence; no step anywhere is larger than the ramps'.
TEST(GapConcealer, FillsALostStretchWithRampsAtBothEnds) {
    Fixture t;
    GapConcealer c(t.link, 4800);
    const auto loud = payload(16384);  // 0.5
    c.push(t.ring.first, StereoFrames(loud), 0, t.stats);
    c.push(t.ring.first, StereoFrames(loud), 2, t.stats);

    const std::vector<float> left = t.left_channel();
    ASSERT_EQ(left.size(), 4 * kFrames);
    EXPECT_EQ(left[kFrames - 1], 0.5f);
    EXPECT_LT(left[kFrames], 0.5f);  // the ramp starts at once
    EXPECT_EQ(left[kFrames + kFade], 0.0f);
    EXPECT_EQ(left[3 * kFrames - 1], 0.0f);
    EXPECT_GT(left[3 * kFrames], 0.0f);  // and the next one fades in
    EXPECT_EQ(left[3 * kFrames + kFade], 0.5f);
    float largest = 0;
    for (std::size_t i = 1; i < left.size(); ++i)
        largest = std::max(largest, std::abs(left[i] - left[i - 1]));
    EXPECT_LE(largest, 0.5f / static_cast<float>(kFade) + 1e-6f);

    EXPECT_EQ(t.link->concealed_gaps.load(), 1u);
    EXPECT_EQ(t.link->concealed_frames.load(), 2 * kFrames);
    EXPECT_EQ(t.link->last_push_frames.load(), kFrames);
    EXPECT_GT(t.link->last_push_ns.load(), 0);
}

// A huge jump of the sequence numbers is filled only up to the limit, and a
// full ring takes what fits, counting the rest as skipped.
TEST(GapConcealer, BoundsTheFill) {
    Fixture t;
    GapConcealer c(t.link, 1000);
    const auto p = payload(100);
    c.push(t.ring.first, StereoFrames(p), 1'000'000, t.stats);
    EXPECT_EQ(t.link->concealed_frames.load(), 1000u);
    EXPECT_EQ(t.ring.second.fill_frames(2), 1000 + kFrames);

    Fixture small;
    small.ring = *audio::create_ring(2 * 300);
    GapConcealer d(small.link, 4800);
    d.push(small.ring.first, StereoFrames(p), 0, small.stats);
    d.push(small.ring.first, StereoFrames(p), 1, small.stats);
    EXPECT_EQ(small.link->concealed_frames.load(), 60u);
    EXPECT_EQ(small.stats.ring_full_samples.load(), kFrames);
}

// After a gap the fade-in runs over the first frames played, however the
// datagrams after it are cut: one longer than the pushes' chunks, or several
// shorter than the fade.
TEST(GapConcealer, FadesInOverTheFramesAfterAGapWhateverTheirDatagrams) {
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{600}, std::vector<std::size_t>{50, 50, 50}}) {
        SCOPED_TRACE(::testing::Message() << sizes.size() << " datagrams after the gap");
        Fixture t;
        GapConcealer c(t.link, 4800);
        const auto first = payload(16384);
        c.push(t.ring.first, StereoFrames(first), 0, t.stats);
        (void)t.left_channel();
        std::size_t after = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto p = payload(16384, sizes[i]);
            c.push(t.ring.first, StereoFrames(p), i == 0 ? 1 : 0, t.stats);
            after += sizes[i];
        }
        const std::vector<float> left = t.left_channel();
        const std::size_t fill = sizes[0];
        ASSERT_EQ(left.size(), fill + after);
        for (std::size_t i = 0; i < after; ++i) {
            const float g = i < kFade ? static_cast<float>(i + 1) / (kFade + 1) : 1.0f;
            ASSERT_EQ(left[fill + i], 0.5f * g) << "frame " << i << " after the fill";
        }
    }
}

}  // namespace
}  // namespace tolvane::net
