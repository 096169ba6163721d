#include "audio/sample_ring.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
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
