#include "audio/sample_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::audio {
namespace {

using Clock = std::chrono::steady_clock;
// Far beyond what any run needs, even under ThreadSanitizer; only a hung
// ring would reach it.
constexpr auto kDeadline = std::chrono::seconds(120);

// Sample i carries the value i: exact in a float below 2^24.
constexpr std::size_t kSamples = std::size_t{1} << 21;
// Tiny rings hand over every sample or two, so they get fewer: a few thousand
// already wrap their positions thousands of times.
constexpr std::size_t kTinyRingSamples = std::size_t{1} << 12;

// Waiting for the other side: spins a little, then sleeps briefly. With both
// threads on cores of their own the other side moves within a few hundred
// nanoseconds; on a machine with more runnable threads than cores, sleeping
// (rather than yielding) is what lets the other side get the core soonest.
class Backoff {
  public:
    // True when it slept: a good moment to look at the clock.
    bool pause() {
        if (++tries_ % 64 != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        return true;
    }

  private:
    unsigned tries_ = 0;
};

struct Shape {
    std::size_t capacity;
    std::size_t samples;
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.samples << " samples through " << s.capacity << " slots";
}

class RingStress : public ::testing::TestWithParam<Shape> {};

// A bursty producer that pushes stereo frames the way the receive workers do
// (free_slots first, then left and right, which cannot fail) and waits when
// there is no room; a bursty consumer that checks every value in order.
TEST_P(RingStress, EverySampleArrivesOnceInOrder) {
    const auto [capacity, samples] = GetParam();
    auto ring = create_ring(capacity);
    ASSERT_TRUE(ring.has_value());
    auto [producer, consumer] = std::move(*ring);
    const auto deadline = Clock::now() + kDeadline;

    std::atomic<bool> producer_failed{false};
    // Asks the producer to stop and joins it on every way out of the test.
    std::jthread worker([&, p = std::move(producer)](std::stop_token stop) mutable {
        std::minstd_rand rng(7);
        std::size_t next = 0;
        while (next < samples) {
            std::size_t burst = rng() % 512 + 1;
            while (burst-- > 0 && next < samples) {
                Backoff backoff;
                while (p.free_slots() < 2) {
                    if (backoff.pause() && (stop.stop_requested() || Clock::now() > deadline)) {
                        producer_failed = true;
                        return;
                    }
                }
                if (!p.push(static_cast<float>(next)) || !p.push(static_cast<float>(next + 1))) {
                    producer_failed = true;
                    return;
                }
                next += 2;
            }
            if (rng() % 16 == 0)
                std::this_thread::yield();
        }
    });

    std::minstd_rand rng(11);
    std::size_t expected = 0;
    Backoff backoff;
    while (expected < samples && !producer_failed) {
        std::size_t burst = rng() % 700 + 1;
        while (burst-- > 0) {
            const auto v = consumer.pop();
            if (!v) {
                if (backoff.pause()) {
                    ASSERT_LT(Clock::now(), deadline) << "stalled at sample " << expected;
                }
                break;
            }
            ASSERT_EQ(*v, static_cast<float>(expected));
            ++expected;
        }
        if (rng() % 16 == 0)
            std::this_thread::yield();
    }
    worker.join();
    EXPECT_FALSE(producer_failed);
    EXPECT_EQ(expected, samples);
    EXPECT_EQ(consumer.pop(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingStress,
                         ::testing::Values(Shape{2, kTinyRingSamples}, Shape{3, kTinyRingSamples},
                                           Shape{257, kSamples / 8}, Shape{3840, kSamples}),
                         [](const auto& info) {
                             return "capacity" + std::to_string(info.param.capacity);
                         });

// A producer that never waits, like the live receive path: a frame that finds
// less than two free slots is skipped whole. Whatever arrives is complete
// frames in increasing order, and arrived plus skipped is all that was offered.
TEST(RingStress, SkippedFramesLeaveWholeFramesInOrder) {
    constexpr std::size_t kFrames = kSamples / 2;
    auto ring = create_ring(64);
    ASSERT_TRUE(ring.has_value());
    auto [producer, consumer] = std::move(*ring);
    const auto deadline = Clock::now() + kDeadline;

    std::atomic<bool> done{false};
    std::size_t skipped = 0;
    std::atomic<bool> producer_failed{false};
    std::jthread worker([&, p = std::move(producer)]() mutable {
        for (std::size_t frame = 0; frame < kFrames; ++frame) {
            if (p.free_slots() < 2) {
                ++skipped;
                continue;
            }
            const auto left = static_cast<float>(2 * frame);
            if (!p.push(left) || !p.push(left + 1.0f))
                producer_failed = true;
        }
        done.store(true, std::memory_order_release);
    });

    std::size_t received = 0;
    std::int64_t last_frame = -1;
    bool left_pending = false;
    float left = 0.0f;
    Backoff backoff;
    while (true) {
        const bool finished = done.load(std::memory_order_acquire);
        const auto v = consumer.pop();
        if (!v) {
            if (finished)
                break;
            if (backoff.pause()) {
                ASSERT_LT(Clock::now(), deadline) << "stalled after frame " << last_frame;
            }
            continue;
        }
        if (!left_pending) {
            left = *v;
            left_pending = true;
            continue;
        }
        left_pending = false;
        const auto frame = static_cast<std::int64_t>(left) / 2;
        ASSERT_EQ(left, static_cast<float>(2 * frame)) << "left of a frame at an odd value";
        ASSERT_EQ(*v, left + 1.0f) << "frame " << frame << " split";
        ASSERT_GT(frame, last_frame);
        last_frame = frame;
        ++received;
    }
    worker.join();
    EXPECT_FALSE(producer_failed);
    EXPECT_FALSE(left_pending);
    EXPECT_EQ(received + skipped, kFrames);
    EXPECT_GT(received, 0u);
}

struct FrameStressShape {
    std::size_t capacity;
    std::size_t channels;
    std::size_t frames;
};

void PrintTo(const FrameStressShape& s, std::ostream* os) {
    *os << s.frames << " frames of " << s.channels << " through " << s.capacity << " slots";
}

class FrameRingStress : public ::testing::TestWithParam<FrameStressShape> {};

// The span calls across two threads: the producer writes bursts of numbered
// frames of random length and retries what did not fit; the consumer reads
// random lengths and checks every sample. Each end also asks for the fill,
// which must never exceed the capacity nor fall outside what it knows moved.
TEST_P(FrameRingStress, EveryFrameArrivesOnceInOrder) {
    const auto [capacity, ch, frames] = GetParam();
    auto ring = create_ring(capacity);
    ASSERT_TRUE(ring.has_value());
    auto [producer, consumer] = std::move(*ring);
    const auto deadline = Clock::now() + kDeadline;
    const std::size_t samples = frames * ch;
    const std::size_t max_chunk = capacity / ch + 3;

    std::atomic<bool> producer_failed{false};
    std::jthread worker([&, p = std::move(producer)](std::stop_token stop) mutable {
        std::minstd_rand rng(5);
        std::vector<float> chunk(max_chunk * ch);
        std::size_t next = 0;
        Backoff backoff;
        while (next < samples) {
            const std::size_t want = std::min(rng() % max_chunk + 1, (samples - next) / ch);
            for (std::size_t i = 0; i < want * ch; ++i)
                chunk[i] = static_cast<float>(next + i);
            const std::size_t written = p.push_frames(std::span(chunk).first(want * ch), ch);
            if (written > want || p.fill() > capacity) {
                producer_failed = true;
                return;
            }
            next += written * ch;
            if (written == 0 && backoff.pause() &&
                (stop.stop_requested() || Clock::now() > deadline)) {
                producer_failed = true;
                return;
            }
        }
    });

    std::minstd_rand rng(13);
    std::vector<float> out(max_chunk * ch);
    std::size_t expected = 0;
    Backoff backoff;
    while (expected < samples && !producer_failed) {
        const std::size_t ask = rng() % max_chunk + 1;
        const std::size_t read = consumer.pop_frames(std::span(out).first(ask * ch), ch);
        ASSERT_LE(read, ask);
        for (std::size_t i = 0; i < read * ch; ++i)
            ASSERT_EQ(out[i], static_cast<float>(expected + i));
        expected += read * ch;
        ASSERT_LE(consumer.fill(), capacity);
        ASSERT_LE(consumer.fill(), samples - expected);
        if (read == 0 && backoff.pause()) {
            ASSERT_LT(Clock::now(), deadline) << "stalled at sample " << expected;
        }
    }
    worker.join();
    EXPECT_FALSE(producer_failed);
    EXPECT_EQ(expected, samples);
    EXPECT_EQ(consumer.fill(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrameRingStress,
                         ::testing::Values(FrameStressShape{7, 2, kTinyRingSamples},
                                           FrameStressShape{1001, 3, kSamples / 12},
                                           FrameStressShape{3840, 2, kSamples / 2}),
                         [](const auto& info) {
                             return "capacity" + std::to_string(info.param.capacity) + "x" +
                                    std::to_string(info.param.channels);
                         });

}  // namespace
}  // namespace tolvane::audio
