#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane::audio::adaptive {

// The jitter buffer of adaptive mode: stereo frames at their place in the
// stream (64-bit frame positions), each marked present once its datagram has
// come, so that a hole stays a hole and the frames after it keep their time.
// Holds `capacity` positions from the read position on; one thread (the
// output thread, which also receives). Allocates only when built.
class PlayoutBuffer {
  public:
    // `capacity`: a power of two.
    explicit PlayoutBuffer(std::size_t capacity);

    std::size_t capacity() const { return mask_ + 1; }

    // Stores frames pos .. pos + count - 1, written by `fill(i, left, right)`
    // for i in 0 .. count - 1. Frames before `floor` (already played) or at
    // or beyond floor + capacity() are not stored. Returns the frames stored.
    template <class Fill>
    std::size_t store(std::int64_t pos, std::size_t count, std::int64_t floor, Fill&& fill) {
        std::size_t stored = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t p = pos + static_cast<std::int64_t>(i);
            if (p < floor || p >= floor + static_cast<std::int64_t>(capacity()))
                continue;
            const std::size_t s = slot(p);
            fill(i, frames_[2 * s], frames_[2 * s + 1]);
            present_[s] = 1;
            ++stored;
        }
        return stored;
    }

    bool present(std::int64_t pos) const { return present_[slot(pos)] != 0; }
    float left(std::int64_t pos) const { return frames_[2 * slot(pos)]; }
    float right(std::int64_t pos) const { return frames_[2 * slot(pos) + 1]; }
    // Present frames in a row from `pos` on, at most `limit`.
    std::size_t contiguous(std::int64_t pos, std::size_t limit) const;
    // Marks `pos` played: its slot is free for pos + capacity().
    void release(std::int64_t pos) { present_[slot(pos)] = 0; }
    void clear();

  private:
    std::size_t slot(std::int64_t pos) const { return static_cast<std::size_t>(pos) & mask_; }

    std::size_t mask_;
    std::unique_ptr<float[]> frames_;
    std::unique_ptr<std::uint8_t[]> present_;
};

}  // namespace tolvane::audio::adaptive
