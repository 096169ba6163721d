#include "audio/sample_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::audio {
namespace {

// The producer and the consumer never write into the same block: head, tail
// and the read-only fields each start a block of their own, and the struct is
// block-aligned so nothing else in memory shares its blocks.
static_assert(std::is_standard_layout_v<SampleRing>);
static_assert(kRingBlock == 128);
static_assert(alignof(SampleRing) == kRingBlock);
static_assert(sizeof(SampleRing) % kRingBlock == 0);
static_assert(offsetof(SampleRing, head) % kRingBlock == 0);
static_assert(offsetof(SampleRing, tail) - offsetof(SampleRing, head) >= kRingBlock);
static_assert(offsetof(SampleRing, storage) - offsetof(SampleRing, tail) >= kRingBlock);
static_assert(offsetof(SampleRing, capacity) > offsetof(SampleRing, storage));
// Each end writes its own copy of its position on every call, so the ends are
// blocks of their own too.
static_assert(alignof(RingProducer) == kRingBlock && alignof(RingConsumer) == kRingBlock);

static_assert(!std::is_copy_constructible_v<RingProducer>);
static_assert(!std::is_copy_assignable_v<RingProducer>);
static_assert(!std::is_copy_constructible_v<RingConsumer>);
static_assert(!std::is_copy_assignable_v<RingConsumer>);
static_assert(std::is_nothrow_move_constructible_v<RingProducer>);
static_assert(std::is_nothrow_move_constructible_v<RingConsumer>);

std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
    auto ring = create_ring(capacity);
    EXPECT_TRUE(ring.has_value()) << ring.error().joined();
    return std::move(*ring);
}

class FreshRing : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FreshRing, IsEmptyWithAllSlotsFree) {
    auto [producer, consumer] = make_ring(GetParam());
    EXPECT_EQ(producer.capacity(), GetParam());
    EXPECT_EQ(consumer.capacity(), GetParam());
    EXPECT_EQ(producer.tail(), 0u);
    EXPECT_EQ(consumer.head(), 0u);
    EXPECT_EQ(consumer.pop(), std::nullopt);
    EXPECT_EQ(producer.free_slots(), GetParam());
    EXPECT_EQ(consumer.head(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, FreshRing, ::testing::Values(0, 1, 2, 3, 7, 3840));

TEST(SampleRing, CapacityZeroTakesNothingAndYieldsNothing) {
    auto [producer, consumer] = make_ring(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(producer.free_slots(), 0u);
        auto pushed = producer.push(0.5f);
        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error().value, 0.5f);
        EXPECT_EQ(consumer.pop(), std::nullopt);
    }
    EXPECT_EQ(producer.tail(), 0u);
    EXPECT_EQ(consumer.head(), 0u);
}

TEST(SampleRing, CapacityOneNeverHasRoomForAStereoFrame) {
    auto [producer, consumer] = make_ring(1);
    EXPECT_LT(producer.free_slots(), 2u);
    ASSERT_TRUE(producer.push(0.25f).has_value());
    EXPECT_EQ(producer.free_slots(), 0u);
    EXPECT_FALSE(producer.push(0.75f).has_value());
    EXPECT_EQ(consumer.pop(), 0.25f);
    EXPECT_EQ(producer.free_slots(), 1u);
}

class FullRing : public ::testing::TestWithParam<std::size_t> {};

// Exactly N pushes fit; the next hands its value back and changes nothing; one
// pop makes room for exactly one more.
TEST_P(FullRing, TakesExactlyCapacityThenReturnsTheValue) {
    const std::size_t n = GetParam();
    auto [producer, consumer] = make_ring(n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(producer.free_slots(), n - i);
        ASSERT_TRUE(producer.push(static_cast<float>(i)).has_value()) << "push " << i;
    }
    EXPECT_EQ(producer.free_slots(), 0u);
    auto rejected = producer.push(-0.125f);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().value, -0.125f);
    EXPECT_EQ(producer.free_slots(), 0u);

    EXPECT_EQ(consumer.pop(), 0.0f);
    ASSERT_TRUE(producer.push(static_cast<float>(n)).has_value());
    EXPECT_FALSE(producer.push(-1.0f).has_value());

    for (std::size_t i = 1; i <= n; ++i)
        ASSERT_EQ(consumer.pop(), static_cast<float>(i)) << "pop " << i;
    EXPECT_EQ(consumer.pop(), std::nullopt);
    EXPECT_EQ(producer.free_slots(), n);
}

INSTANTIATE_TEST_SUITE_P(Capacities, FullRing, ::testing::Values(1, 2, 3, 5, 8, 3840));

class WrappingRing : public ::testing::TestWithParam<std::size_t> {};

// Bursts of pushes and pops of varying lengths carry the positions across
// several wraps at 2 * capacity: every sample comes out once, in order, and
// each position is the count of samples through its end modulo 2 * capacity.
TEST_P(WrappingRing, KeepsOrderAndPositionsAcrossWraps) {
    const std::size_t n = GetParam();
    auto [producer, consumer] = make_ring(n);
    const std::size_t total = 7 * 2 * n + 3;
    std::size_t pushed = 0;
    std::size_t popped = 0;
    for (std::size_t round = 0; popped < total; ++round) {
        ASSERT_LT(round, 4 * total) << "no progress";
        std::size_t burst = round % (n + 1) + 1;
        while (burst-- > 0 && pushed < total) {
            if (!producer.push(static_cast<float>(pushed)).has_value()) {
                EXPECT_EQ(producer.free_slots(), 0u);
                break;
            }
            ++pushed;
            ASSERT_EQ(producer.tail(), pushed % (2 * n));
        }
        burst = (round * 5) % (n + 2) + 1;
        while (burst-- > 0) {
            const auto v = consumer.pop();
            if (!v) {
                EXPECT_EQ(popped, pushed);
                break;
            }
            ASSERT_EQ(*v, static_cast<float>(popped)) << "capacity " << n;
            ++popped;
            ASSERT_EQ(consumer.head(), popped % (2 * n));
        }
        ASSERT_EQ(producer.free_slots(), n - (pushed - popped));
    }
    EXPECT_EQ(pushed, total);
}

// One sample through at a time: after exactly 2 * capacity pushes and pops
// both positions are back at 0, and the ring works on as before.
TEST_P(WrappingRing, PositionsReturnToZeroAfterTwiceCapacity) {
    const std::size_t n = GetParam();
    auto [producer, consumer] = make_ring(n);
    for (std::size_t lap = 0; lap < 3; ++lap) {
        for (std::size_t i = 0; i < 2 * n; ++i) {
            const float v = static_cast<float>(lap * 2 * n + i) * 0.5f;
            ASSERT_TRUE(producer.push(v).has_value());
            ASSERT_EQ(consumer.pop(), v);
        }
        EXPECT_EQ(producer.tail(), 0u);
        EXPECT_EQ(consumer.head(), 0u);
        EXPECT_EQ(producer.free_slots(), n);
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, WrappingRing, ::testing::Values(1, 2, 3, 5, 7, 64, 127));

TEST(SampleRing, EndsKeepTheirPositionsWhenMoved) {
    auto [p, c] = make_ring(3);
    ASSERT_TRUE(p.push(1.0f).has_value());
    ASSERT_TRUE(p.push(2.0f).has_value());
    RingProducer producer = std::move(p);
    RingConsumer consumer = std::move(c);
    EXPECT_EQ(consumer.pop(), 1.0f);

    auto [other_p, other_c] = make_ring(1);
    other_p = std::move(producer);
    other_c = std::move(consumer);
    ASSERT_TRUE(other_p.push(3.0f).has_value());
    ASSERT_TRUE(other_p.push(4.0f).has_value());
    EXPECT_FALSE(other_p.push(5.0f).has_value());
    EXPECT_EQ(other_c.pop(), 2.0f);
    EXPECT_EQ(other_c.pop(), 3.0f);
    EXPECT_EQ(other_c.pop(), 4.0f);
    EXPECT_EQ(other_c.pop(), std::nullopt);
}

// Sample values cross the ring bit for bit, whatever they are.
// The watcher's fill follows both ends through wraps, up to a full ring.
TEST(SampleRing, FillGaugeFollowsBothEndsAcrossWraps) {
    auto ring = create_ring(7);
    ASSERT_TRUE(ring);
    auto& [producer, consumer] = *ring;
    const RingFillGauge gauge = producer.fill_gauge();
    EXPECT_EQ(gauge.samples(), 0u);
    std::size_t expected = 0;
    for (int round = 0; round < 20; ++round) {
        // Three in, two out: the positions wrap several times over.
        for (int i = 0; i < 3; ++i)
            if (producer.push(1.0f))
                ++expected;
        for (int i = 0; i < 2; ++i)
            if (consumer.pop())
                --expected;
        EXPECT_EQ(gauge.samples(), expected) << "round " << round;
    }
    while (producer.push(1.0f)) {
    }
    EXPECT_EQ(gauge.samples(), 7u);  // full
    while (consumer.pop()) {
    }
    EXPECT_EQ(gauge.samples(), 0u);
}

TEST(SampleRing, CarriesValuesUnchanged) {
    const std::vector<float> values = {-1.0f,
                                       32767.0f / 32768.0f,
                                       3.0517578125e-05f,
                                       -0.0f,
                                       std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN()};
    auto [producer, consumer] = make_ring(values.size());
    for (float v : values)
        ASSERT_TRUE(producer.push(v).has_value());
    for (float v : values) {
        const auto out = consumer.pop();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*out), std::bit_cast<std::uint32_t>(v));
    }
}

// The span calls: a generator numbers every sample, a verifier checks that
// each one comes out once and in order, across many wraps, with chunk sizes
// that do not divide the capacity.
struct FrameShape {
    std::size_t capacity;
    std::size_t channels;
};

void PrintTo(const FrameShape& s, std::ostream* os) {
    *os << s.channels << " channels in " << s.capacity << " slots";
}

class FrameRing : public ::testing::TestWithParam<FrameShape> {};

TEST_P(FrameRing, GeneratorAndVerifierAgreeAcrossWraps) {
    const auto [n, ch] = GetParam();
    auto [producer, consumer] = make_ring(n);
    const std::size_t room = n / ch;  // whole frames the ring can hold
    const std::size_t total_frames = 9 * (room + 1) + 5;
    std::vector<float> in((room + 3) * ch);
    std::vector<float> out((room + 3) * ch);
    std::size_t next_in = 0;  // sample numbers
    std::size_t next_out = 0;
    for (std::size_t round = 0; next_out < total_frames * ch; ++round) {
        ASSERT_LT(round, 20 * total_frames) << "no progress";
        // Offer between 0 and room + 2 frames, plus a stray sample now and
        // then, which must never be written.
        const std::size_t offer = std::min(round * 7 % (room + 3), total_frames - next_in / ch);
        const std::size_t stray = round % 3 == 0 && ch > 1 ? 1 : 0;
        for (std::size_t i = 0; i < offer * ch + stray; ++i)
            in[i] = static_cast<float>(next_in + i);
        const std::size_t queued = next_in - next_out;
        const std::size_t fits = (n - queued) / ch;
        ASSERT_EQ(producer.free_frames(ch), fits);
        const std::size_t written =
            producer.push_frames(std::span(in).first(offer * ch + stray), ch);
        ASSERT_EQ(written, std::min(offer, fits));
        next_in += written * ch;
        ASSERT_EQ(producer.tail(), next_in % (2 * n));
        ASSERT_EQ(producer.fill(), next_in - next_out);
        ASSERT_EQ(consumer.fill(), next_in - next_out);
        ASSERT_EQ(consumer.fill_frames(ch), (next_in - next_out) / ch);

        const std::size_t ask = (round * 5 + 1) % (room + 3);
        std::fill(out.begin(), out.end(), -1.0f);
        const std::size_t read = consumer.pop_frames(std::span(out).first(ask * ch), ch);
        ASSERT_EQ(read, std::min(ask, (next_in - next_out) / ch));
        for (std::size_t i = 0; i < read * ch; ++i)
            ASSERT_EQ(out[i], static_cast<float>(next_out + i)) << "round " << round;
        ASSERT_EQ(out[read * ch], -1.0f) << "wrote past the frames it returned";
        next_out += read * ch;
        ASSERT_EQ(consumer.head(), next_out % (2 * n));
        ASSERT_EQ(producer.fill_frames(ch), (next_in - next_out) / ch);
    }
    EXPECT_EQ(next_in, total_frames * ch);
    EXPECT_EQ(consumer.pop_frames(out, ch), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrameRing,
                         ::testing::Values(FrameShape{1, 1}, FrameShape{2, 2}, FrameShape{3, 2},
                                           FrameShape{5, 2}, FrameShape{7, 3}, FrameShape{9, 4},
                                           FrameShape{64, 2}, FrameShape{127, 2},
                                           FrameShape{3840, 2}, FrameShape{1001, 6}));

// Too small for one frame, or no channels: nothing moves, nothing breaks.
TEST(FrameRing, MovesNothingWithoutRoomForAFrameOrWithoutChannels) {
    const std::vector<float> frame = {0.5f, 0.25f, 0.125f};
    std::vector<float> out(3, -1.0f);
    for (std::size_t n : {0u, 1u, 2u}) {
        auto [producer, consumer] = make_ring(n);
        EXPECT_EQ(producer.push_frames(frame, 3), 0u) << n;
        EXPECT_EQ(producer.free_frames(3), 0u);
        EXPECT_EQ(consumer.pop_frames(out, 3), 0u);
        EXPECT_EQ(producer.tail(), 0u);
    }
    auto [producer, consumer] = make_ring(8);
    EXPECT_EQ(producer.push_frames(frame, 0), 0u);
    EXPECT_EQ(producer.free_frames(0), 0u);
    EXPECT_EQ(producer.fill_frames(0), 0u);
    EXPECT_EQ(consumer.pop_frames(out, 0), 0u);
    EXPECT_EQ(consumer.fill_frames(0), 0u);
    EXPECT_EQ(producer.free_slots(), 8u);
    EXPECT_EQ(out, std::vector<float>(3, -1.0f));
}

// The sample calls and the span calls share one ring: stereo frames written
// by push_frame come out of pop_frames, frames written by push_frames come out
// of pop() sample by sample, and a lone sample left by push() is not handed
// out as part of a frame until its partner arrives.
TEST(FrameRing, MixesWithTheSampleCalls) {
    auto [producer, consumer] = make_ring(7);
    ASSERT_TRUE(producer.push_frame(1.0f, 2.0f).has_value());
    ASSERT_TRUE(producer.push_frame(3.0f, 4.0f).has_value());
    const std::vector<float> more = {5.0f, 6.0f, 7.0f, 8.0f};
    EXPECT_EQ(producer.push_frames(more, 2), 1u);  // 3 slots free: one frame
    std::vector<float> out(4);
    ASSERT_EQ(consumer.pop_frames(out, 2), 2u);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(consumer.pop(), 5.0f);
    EXPECT_EQ(consumer.pop(), 6.0f);

    ASSERT_TRUE(producer.push(9.0f).has_value());
    EXPECT_EQ(consumer.fill(), 1u);
    EXPECT_EQ(consumer.pop_frames(out, 2), 0u);
    ASSERT_TRUE(producer.push(10.0f).has_value());
    ASSERT_EQ(consumer.pop_frames(out, 2), 1u);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(out[1], 10.0f);
    EXPECT_EQ(consumer.pop(), std::nullopt);
}

class HugeRing : public ::testing::TestWithParam<std::size_t> {};

// Storage no machine can hold is a clean error, not an abort.
TEST_P(HugeRing, IsAnErrorNotAnAbort) {
    const auto ring = create_ring(GetParam());
    ASSERT_FALSE(ring.has_value());
    EXPECT_EQ(ring.error().message(),
              "cannot allocate a sample ring of " + std::to_string(GetParam()) + " samples");
    EXPECT_GE(ring.error().chain().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, HugeRing,
    ::testing::Values(
        // The largest buffer_ms at 48000 Hz stereo: 4294967295 * 4 * 48000 * 2 / 1000.
        std::size_t{1'649'267'441'280}, std::numeric_limits<std::size_t>::max() / 8,
        std::numeric_limits<std::size_t>::max() / 8 + 1, std::numeric_limits<std::size_t>::max()));

}  // namespace
}  // namespace tolvane::audio
