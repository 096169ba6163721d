#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace tolvane::audio {

class RingProducer;
class RingConsumer;

// Allocates an empty ring of `capacity` samples (0 allowed). A capacity whose
// storage cannot be had is an error ("cannot allocate a sample ring of N
// samples"), never an abort.
Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t capacity);

// Size of the block each position lives alone in: two cache lines, because
// adjacent-line prefetch pulls lines in pairs.
inline constexpr std::size_t kRingBlock = 128;

// The shared state of one bounded lock-free single-producer single-consumer
// queue of float samples between a receive worker (producer) and the render
// callback (consumer); the program's whole jitter buffer. Reached only through
// its two ends.
//
// Positions run over 0 .. 2*capacity-1, so an empty ring (head == tail) and a
// full one (distance == capacity) differ without a spare slot. Each side
// writes only its own position: release when publishing, acquire when loading
// the other side's.
struct SampleRing {
    SampleRing(std::size_t cap, std::unique_ptr<float[]> slots)
        : storage(std::move(slots)), capacity(cap) {}

    std::size_t distance(std::size_t from_head, std::size_t to_tail) const {
        return to_tail >= from_head ? to_tail - from_head : to_tail + 2 * capacity - from_head;
    }
    std::size_t advance(std::size_t p) const { return p + 1 == 2 * capacity ? 0 : p + 1; }
    float& slot(std::size_t p) { return storage[p < capacity ? p : p - capacity]; }

    // head and tail each sit alone in a block, apart from each other, from the
    // read-only fields and (the struct being block-aligned) from anything else
    // in memory, so the two threads never write into the same block.
    alignas(kRingBlock) std::atomic<std::size_t> head{0};  // written only by the consumer
    alignas(kRingBlock) std::atomic<std::size_t> tail{0};  // written only by the producer
    alignas(kRingBlock) const std::unique_ptr<float[]> storage;
    const std::size_t capacity;
};

// A push that found the ring full hands the value back.
struct Full {
    float value;
};

// How full a ring is, for any thread that only watches (the statistics
// worker): two loads, nothing the two ends wait on or write. Head is read
// first (acquire, so the tail load cannot move before it), and a tail read
// after it is never behind it; a consumer that moved on meanwhile can only
// make the reading larger, hence the clamp.
class RingFillGauge {
  public:
    explicit RingFillGauge(std::shared_ptr<const SampleRing> ring) : ring_(std::move(ring)) {}

    std::size_t samples() const {
        const std::size_t head = ring_->head.load(std::memory_order_acquire);
        const std::size_t tail = ring_->tail.load(std::memory_order_relaxed);
        return std::min(ring_->distance(head, tail), ring_->capacity);
    }

  private:
    std::shared_ptr<const SampleRing> ring_;
};

// The producer end, used by one thread at a time (the receive worker).
// Movable, not copyable. Block-aligned like the shared state, since every push
// writes the end's own copy of tail: wherever the two ends live, they never
// share a block.
class alignas(kRingBlock) RingProducer {
  public:
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&&) noexcept = default;
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    // Free slots right now: always a fresh load of head, which also refreshes
    // the cached copy push() relies on.
    std::size_t free_slots() {
        cached_head_ = ring_->head.load(std::memory_order_acquire);
        return ring_->capacity - ring_->distance(cached_head_, tail_);
    }

    // Loads head only when the cached copy says the ring may be full; a full
    // ring is left unchanged.
    std::expected<void, Full> push(float value) {
        SampleRing& r = *ring_;
        if (r.distance(cached_head_, tail_) == r.capacity) {
            cached_head_ = r.head.load(std::memory_order_acquire);
            if (r.distance(cached_head_, tail_) == r.capacity)
                return std::unexpected(Full{value});
        }
        r.slot(tail_) = value;
        tail_ = r.advance(tail_);
        r.tail.store(tail_, std::memory_order_release);
        return {};
    }

    // Writes one stereo frame and publishes both samples with one store, so
    // the consumer never finds a left sample without its right (it would play
    // it with a silent right and swap the channels of every later frame). A
    // ring with fewer than two free slots is left unchanged.
    std::expected<void, Full> push_frame(float left, float right) {
        SampleRing& r = *ring_;
        if (r.capacity - r.distance(cached_head_, tail_) < 2) {
            cached_head_ = r.head.load(std::memory_order_acquire);
            if (r.capacity - r.distance(cached_head_, tail_) < 2)
                return std::unexpected(Full{left});
        }
        r.slot(tail_) = left;
        const std::size_t right_pos = r.advance(tail_);
        r.slot(right_pos) = right;
        tail_ = r.advance(right_pos);
        r.tail.store(tail_, std::memory_order_release);
        return {};
    }

    std::size_t capacity() const { return ring_->capacity; }
    // This end's own position, in 0 .. 2*capacity-1.
    std::size_t tail() const { return tail_; }
    // A watcher of this ring's fill; it keeps the ring alive.
    RingFillGauge fill_gauge() const { return RingFillGauge(ring_); }

  private:
    friend Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t);
    explicit RingProducer(std::shared_ptr<SampleRing> r) : ring_(std::move(r)) {}

    std::shared_ptr<SampleRing> ring_;
    std::size_t cached_head_ = 0;  // lower bound of the free space
    std::size_t tail_ = 0;
};

// The consumer end, used by one thread at a time (the render callback).
// Movable, not copyable. Block-aligned for the same reason as the producer.
class alignas(kRingBlock) RingConsumer {
  public:
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    // Never blocks, allocates or calls the system: safe in the render callback.
    // Loads tail only when the cached copy says the ring may be empty.
    std::optional<float> pop() {
        SampleRing& r = *ring_;
        if (head_ == cached_tail_) {
            cached_tail_ = r.tail.load(std::memory_order_acquire);
            if (head_ == cached_tail_)
                return std::nullopt;
        }
        const float v = r.slot(head_);
        head_ = r.advance(head_);
        r.head.store(head_, std::memory_order_release);
        return v;
    }

    std::size_t capacity() const { return ring_->capacity; }
    // This end's own position, in 0 .. 2*capacity-1.
    std::size_t head() const { return head_; }

  private:
    friend Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t);
    explicit RingConsumer(std::shared_ptr<SampleRing> r) : ring_(std::move(r)) {}

    std::shared_ptr<SampleRing> ring_;
    std::size_t head_ = 0;
    std::size_t cached_tail_ = 0;  // lower bound of the fill
};

}  // namespace tolvane::audio
