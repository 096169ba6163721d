// Sample ring throughput with a producer and a consumer thread, beside a
// general-purpose lock-free SPSC queue of floats at the same capacity in the
// same run, and the ring's span calls moving whole packets and periods.
// items_per_second is samples through the queue per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "audio/sample_ring.hpp"

namespace {

using tolvane::audio::create_ring;
using tolvane::audio::RingConsumer;
using tolvane::audio::RingProducer;

// Samples pushed per benchmark iteration.
constexpr std::size_t kBatch = 4096;

// Sample i carries i modulo 2^24, exact in a float, so the consumer can check
// the order at the same cost for every queue.
float value_of(std::uint64_t i) {
    return static_cast<float>(i & 0xFFFFFF);
}

struct RingQueue {
    explicit RingQueue(std::size_t capacity) : ends(*create_ring(capacity)) {}
    bool push(float v) { return ends.first.push(v).has_value(); }
    bool room_for_frame() { return ends.first.free_slots() >= 2; }
    bool pop(float& v) {
        const auto s = ends.second.pop();
        if (s)
            v = *s;
        return s.has_value();
    }
    std::pair<RingProducer, RingConsumer> ends;
};

struct BoostQueue {
    explicit BoostQueue(std::size_t capacity) : q(capacity) {}
    bool push(float v) { return q.push(v); }
    bool room_for_frame() { return q.write_available() >= 2; }
    bool pop(float& v) { return q.pop(v); }
    boost::lockfree::spsc_queue<float> q;
};

// Waiting sides yield, so the figures stay meaningful on a machine with fewer
// free cores than spinning threads.

// The consumer pops one sample at a time, as the render callback does, and
// counts samples out of order; it keeps its counters to itself until it ends.
template <class Queue>
std::jthread start_consumer(Queue& q, std::atomic<bool>& stop, std::uint64_t& wrong) {
    return std::jthread([&q, &stop, &wrong] {
        std::uint64_t next = 0;
        std::uint64_t bad = 0;
        float v = 0.0f;
        while (!stop.load(std::memory_order_relaxed)) {
            if (!q.pop(v)) {
                std::this_thread::yield();
                continue;
            }
            bad += v != value_of(next);
            ++next;
        }
        wrong = bad;
    });
}

// Runs a consumer thread that checks every sample while `push_batch(q, next)`
// pushes kBatch samples per iteration, numbering them from `next`.
template <class Queue, class PushBatch>
void run_with_consumer(benchmark::State& state, PushBatch push_batch) {
    Queue q(static_cast<std::size_t>(state.range(0)));
    alignas(tolvane::audio::kRingBlock) std::atomic<bool> stop{false};
    std::uint64_t wrong = 0;
    auto consumer = start_consumer(q, stop, wrong);
    std::uint64_t next = 0;
    for (auto _ : state)
        push_batch(q, next);
    stop = true;
    consumer.join();
    if (wrong != 0)
        state.SkipWithError("samples came out of order");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// One push per sample, spinning while the queue is full.
template <class Queue>
void BM_samples(benchmark::State& state) {
    run_with_consumer<Queue>(state, [](Queue& q, std::uint64_t& next) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            const float v = value_of(next++);
            while (!q.push(v))
                std::this_thread::yield();
        }
    });
}

// The receive workers' pattern: a free-space check per stereo frame, then two
// pushes that cannot fail.
template <class Queue>
void BM_frames(benchmark::State& state) {
    run_with_consumer<Queue>(state, [](Queue& q, std::uint64_t& next) {
        for (std::size_t i = 0; i < kBatch; i += 2) {
            while (!q.room_for_frame())
                std::this_thread::yield();
            q.push(value_of(next++));
            q.push(value_of(next++));
        }
    });
}

// One thread fills the queue and drains it again: the bare cost of a push and
// a pop, free of scheduling and cache-line traffic between cores.
template <class Queue>
void BM_single_thread(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    Queue q(capacity);
    std::uint64_t wrong = 0;
    std::uint64_t next = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < capacity; ++i)
            q.push(value_of(next + i));
        float v = 0.0f;
        for (std::size_t i = 0; i < capacity; ++i) {
            q.pop(v);
            wrong += v != value_of(next + i);
        }
        next += capacity;
    }
    if (wrong != 0)
        state.SkipWithError("samples came out of order");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * capacity));
}

// The span calls: the producer writes a datagram's worth of stereo frames per
// call (240 frames, 5 ms at 48 kHz) and the consumer reads a device period per
// call (120 frames), each with one publication. items_per_second counts
// samples, as above.
void BM_frame_spans(benchmark::State& state) {
    constexpr std::size_t kChannels = 2;
    constexpr std::size_t kPacketFrames = 240;
    constexpr std::size_t kPeriodFrames = 120;
    constexpr std::size_t kPacketsPerIteration = 10;
    auto ends = *create_ring(static_cast<std::size_t>(state.range(0)));
    RingProducer& producer = ends.first;
    alignas(tolvane::audio::kRingBlock) std::atomic<bool> stop{false};
    std::uint64_t wrong = 0;
    std::jthread consumer([c = std::move(ends.second), &stop, &wrong]() mutable {
        std::vector<float> period(kPeriodFrames * kChannels);
        std::uint64_t next = 0;
        std::uint64_t bad = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t frames = c.pop_frames(period, kChannels);
            if (frames == 0) {
                std::this_thread::yield();
                continue;
            }
            for (std::size_t i = 0; i < frames * kChannels; ++i)
                bad += period[i] != value_of(next++);
        }
        wrong = bad;
    });
    std::vector<float> packet(kPacketFrames * kChannels);
    std::uint64_t next = 0;
    for (auto _ : state) {
        for (std::size_t p = 0; p < kPacketsPerIteration; ++p) {
            for (float& v : packet)
                v = value_of(next++);
            std::span<const float> rest(packet);
            while (!rest.empty()) {
                const std::size_t frames = producer.push_frames(rest, kChannels);
                rest = rest.subspan(frames * kChannels);
                if (frames == 0)
                    std::this_thread::yield();
            }
        }
    }
    stop = true;
    consumer.join();
    if (wrong != 0)
        state.SkipWithError("samples came out of order");
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * kPacketsPerIteration * packet.size()));
}

// 64 samples, the default 3840 (10 ms at 48 kHz stereo, times four), 2^16.
#define RING_BENCH(fn, queue) \
    BENCHMARK(fn<queue>)->Arg(64)->Arg(3840)->Arg(65536)->UseRealTime()->MinTime(0.5)

RING_BENCH(BM_samples, RingQueue);
RING_BENCH(BM_samples, BoostQueue);
RING_BENCH(BM_frames, RingQueue);
RING_BENCH(BM_frames, BoostQueue);
BENCHMARK(BM_frame_spans)->Arg(3840)->Arg(65536)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_single_thread<RingQueue>)->Arg(3840);
BENCHMARK(BM_single_thread<BoostQueue>)->Arg(3840);

}  // namespace

BENCHMARK_MAIN();
