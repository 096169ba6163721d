#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvane::audio {

// The silence a default-mode render plays because the ring has run dry: the
// stream's frames it filled with silence, and the runs of them (a run: frames
// in a row that found the ring empty, across buffers). Until the first frame
// of audio nothing counts: that silence is the wait for a stream, not a queue
// that ran dry.
//
// Written by the render alone, on the output thread (relaxed loads and
// stores, no read-modify-write); read from any thread.
class SilenceCount {
  public:
    // Output thread: one frame played, found in the ring or not.
    void frame(bool found) {
        if (found)
            state_ = State::Playing;
        else
            missing(1);
    }
    // Output thread: `found` frames from the ring, then `missing` that found
    // it empty.
    void frames(std::size_t found, std::size_t missing_frames) {
        if (found > 0)
            state_ = State::Playing;
        if (missing_frames > 0)
            missing(missing_frames);
    }

    std::uint64_t silent_frames() const { return frames_.load(std::memory_order_relaxed); }
    std::uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }

  private:
    enum class State : std::uint8_t { Waiting, Playing, Dry };

    void missing(std::size_t n) {
        if (state_ == State::Waiting)
            return;
        if (state_ == State::Playing) {
            runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            state_ = State::Dry;
        }
        frames_.store(frames_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    State state_ = State::Waiting;  // output thread only
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> runs_{0};
};

}  // namespace tolvane::audio
