#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace tolvane::audio {

class RingProducer;
class RingConsumer;

// Allocates a ring of `capacity` samples (0 allowed). A capacity whose storage
// cannot be allocated is an error ("cannot allocate a sample ring of N
// samples"), not an abort.
Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t capacity);

// The bounded lock-free single-producer single-consumer queue of float samples
// between a receive worker (producer) and the render callback (consumer); the
// program's whole jitter buffer.
//
// Positions run over 0 .. 2*capacity-1, so an empty ring (head == tail) and a
// full one (distance == capacity) differ without a spare slot. Each side
// writes only its own position: release when publishing, acquire when
// loading the other side's.
class SampleRing {
  public:
    explicit SampleRing(std::size_t capacity, std::unique_ptr<float[]> storage)
        : storage_(std::move(storage)), capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }

  private:
    friend class RingProducer;
    friend class RingConsumer;

    std::size_t distance(std::size_t head, std::size_t tail) const {
        return tail >= head ? tail - head : tail + 2 * capacity_ - head;
    }
    std::size_t advance(std::size_t p) const { return p + 1 == 2 * capacity_ ? 0 : p + 1; }
    float& slot(std::size_t p) { return storage_[p < capacity_ ? p : p - capacity_]; }

    // head and tail each sit alone in a 128-byte block, away from each other
    // and from the read-only fields, so the two threads never share a line.
    alignas(128) std::atomic<std::size_t> head_{0};
    alignas(128) std::atomic<std::size_t> tail_{0};
    alignas(128) const std::unique_ptr<float[]> storage_;
    const std::size_t capacity_;
};

// A push that found the ring full hands the value back.
struct Full {
    float value;
};

// The producer end; owned by the one receive worker. Movable, not copyable.
class RingProducer {
  public:
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&&) noexcept = default;
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    // Free slots right now (a fresh load of head).
    std::size_t free_slots() {
        cached_head_ = ring_->head_.load(std::memory_order_acquire);
        return ring_->capacity_ - ring_->distance(cached_head_, tail_);
    }

    std::expected<void, Full> push(float value) {
        SampleRing& r = *ring_;
        if (r.distance(cached_head_, tail_) == r.capacity_) {
            cached_head_ = r.head_.load(std::memory_order_acquire);
            if (r.distance(cached_head_, tail_) == r.capacity_)
                return std::unexpected(Full{value});
        }
        r.slot(tail_) = value;
        tail_ = r.advance(tail_);
        r.tail_.store(tail_, std::memory_order_release);
        return {};
    }

    std::size_t capacity() const { return ring_->capacity_; }

  private:
    friend Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t);
    explicit RingProducer(std::shared_ptr<SampleRing> r) : ring_(std::move(r)) {}

    std::shared_ptr<SampleRing> ring_;
    std::size_t cached_head_ = 0;
    std::size_t tail_ = 0;
};

// The consumer end; owned by the render callback. Movable, not copyable.
class RingConsumer {
  public:
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    // Never blocks, allocates or calls the system: safe in the render callback.
    std::optional<float> pop() {
        SampleRing& r = *ring_;
        if (head_ == cached_tail_) {
            cached_tail_ = r.tail_.load(std::memory_order_acquire);
            if (head_ == cached_tail_)
                return std::nullopt;
        }
        float v = r.slot(head_);
        head_ = r.advance(head_);
        r.head_.store(head_, std::memory_order_release);
        return v;
    }

  private:
    friend Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t);
    explicit RingConsumer(std::shared_ptr<SampleRing> r) : ring_(std::move(r)) {}

    std::shared_ptr<SampleRing> ring_;
    std::size_t head_ = 0;
    std::size_t cached_tail_ = 0;
};

}  // namespace tolvane::audio
