#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace tolvane::audio {

class RingProducer;
class RingConsumer;

// Allocates an empty ring of `capacity` samples (0 allowed). A capacity whose
// storage cannot be had is an error ("cannot allocate a sample ring of N
// samples"), never an abort.
Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t capacity);

// The ring carries samples; the span calls below carry whole frames of
// `channels` interleaved samples each, and publish all the frames of a call
// with one store. A ring written only through them (or through push_frame,
// for stereo) never holds a partial frame, so the consumer never sees half of
// one.
//
// Which thread may call what: every method of RingProducer belongs to the
// producer's thread, every method of RingConsumer to the consumer's thread
// (including the fill and free-space queries, which update the end's cached
// copy of the other side's position). None of them blocks, allocates or calls
// the system.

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
    // Position p moved on by n <= capacity samples.
    std::size_t advance_by(std::size_t p, std::size_t n) const {
        const std::size_t q = p + n;
        return q >= 2 * capacity ? q - 2 * capacity : q;
    }
    // Copies n samples into the slots from position p on (at most two runs:
    // up to the end of the storage, then from its start).
    void copy_in(std::size_t p, const float* from, std::size_t n) {
        const std::size_t start = p < capacity ? p : p - capacity;
        const std::size_t first = n < capacity - start ? n : capacity - start;
        std::copy_n(from, first, storage.get() + start);
        std::copy_n(from + first, n - first, storage.get());
    }
    void copy_out(std::size_t p, float* to, std::size_t n) const {
        const std::size_t start = p < capacity ? p : p - capacity;
        const std::size_t first = n < capacity - start ? n : capacity - start;
        std::copy_n(storage.get() + start, first, to);
        std::copy_n(storage.get(), n - first, to + first);
    }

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

    // Writes as many whole frames of `interleaved` as fit (the span's
    // trailing partial frame, if any, is never written) and publishes them
    // with one store. Returns the frames written: fewer than offered when the
    // ring is short of room, 0 for 0 channels. Loads head only when the cached
    // copy shows too little room for all of them.
    std::size_t push_frames(std::span<const float> interleaved, std::size_t channels) {
        if (channels == 0)
            return 0;
        SampleRing& r = *ring_;
        const std::size_t offered = interleaved.size() / channels;
        std::size_t room = (r.capacity - r.distance(cached_head_, tail_)) / channels;
        if (room < offered) {
            cached_head_ = r.head.load(std::memory_order_acquire);
            room = (r.capacity - r.distance(cached_head_, tail_)) / channels;
        }
        const std::size_t frames = offered < room ? offered : room;
        if (frames == 0)
            return 0;
        const std::size_t samples = frames * channels;
        r.copy_in(tail_, interleaved.data(), samples);
        tail_ = r.advance_by(tail_, samples);
        r.tail.store(tail_, std::memory_order_release);
        return frames;
    }

    // Whole frames of `channels` samples that fit right now (0 for 0
    // channels); a fresh load of head, like free_slots().
    std::size_t free_frames(std::size_t channels) {
        return channels == 0 ? 0 : free_slots() / channels;
    }
    // Samples queued as seen from this end: a fresh load of head. The consumer
    // may take more at any moment, so this is an upper bound.
    std::size_t fill() { return ring_->capacity - free_slots(); }
    std::size_t fill_frames(std::size_t channels) { return channels == 0 ? 0 : fill() / channels; }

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

    // Reads as many whole frames into `out` as it holds room for and the ring
    // has queued, and frees their slots with one store. Returns the frames
    // read (0 for 0 channels); the rest of `out` is left untouched. A partial
    // frame at the tail (only push() can leave one) stays in the ring. Loads
    // tail only when the cached copy shows too few frames to fill `out`.
    std::size_t pop_frames(std::span<float> out, std::size_t channels) {
        if (channels == 0)
            return 0;
        SampleRing& r = *ring_;
        const std::size_t wanted = out.size() / channels;
        std::size_t queued = r.distance(head_, cached_tail_) / channels;
        if (queued < wanted) {
            cached_tail_ = r.tail.load(std::memory_order_acquire);
            queued = r.distance(head_, cached_tail_) / channels;
        }
        const std::size_t frames = wanted < queued ? wanted : queued;
        if (frames == 0)
            return 0;
        const std::size_t samples = frames * channels;
        r.copy_out(head_, out.data(), samples);
        head_ = r.advance_by(head_, samples);
        r.head.store(head_, std::memory_order_release);
        return frames;
    }

    // Samples queued as seen from this end: a fresh load of tail, which also
    // refreshes the cached copy pop() relies on. The producer may add more at
    // any moment, so this is a lower bound.
    std::size_t fill() {
        cached_tail_ = ring_->tail.load(std::memory_order_acquire);
        return ring_->distance(head_, cached_tail_);
    }
    // Whole frames queued (0 for 0 channels).
    std::size_t fill_frames(std::size_t channels) { return channels == 0 ? 0 : fill() / channels; }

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
