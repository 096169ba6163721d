#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace tolvane::dsp {

// Samples of history per channel; the largest delay is one less (32767
// samples, about 682.6 ms at 48 kHz).
inline constexpr std::size_t DELAY_LINE_SIZE = 32768;
// The rate at which delays in milliseconds become samples, whatever rate the
// output device finally runs at.
inline constexpr double DELAY_SAMPLE_RATE = 48000.0;

// Milliseconds to samples at DELAY_SAMPLE_RATE, rounded half away from zero;
// 0 for values not above 0 (NaN included), at most DELAY_LINE_SIZE - 1.
std::size_t delay_ms_to_samples(float delay_ms);

// A fixed-size two-channel sample delay. Not thread-safe, and no lock guards
// it: one thread alone calls it (in the relay, the output thread that
// renders). Another thread that changes the delay stores the new value in an
// atomic, which that thread reads and passes to set_delay() before each buffer.
class StereoDelayLine {
  public:
    // Allocates both histories zeroed; `delay` is limited to size - 1.
    explicit StereoDelayLine(std::size_t delay);

    // Takes effect at the next process() call: the history is kept, so a longer
    // delay replays older history and a shorter one skips ahead.
    void set_delay(std::size_t delay) { delay_ = delay < size_ - 1 ? delay : size_ - 1; }
    std::size_t delay() const { return delay_; }
    std::size_t write_pos() const { return write_pos_; }
    std::size_t size() const { return size_; }

    // Forgets the history (all silence again), keeping the delay. No
    // allocation.
    void clear() {
        std::fill_n(buf_l_.get(), size_, 0.0f);
        std::fill_n(buf_r_.get(), size_, 0.0f);
    }

    // Replaces the frame with the one `delay` calls earlier (0.0 before any was
    // recorded). No allocation, no division: indices use the power-of-two mask.
    void process(float& left, float& right) {
        const std::size_t mask = size_ - 1;
        const float in_l = left;
        const float in_r = right;
        if (delay_ != 0) {
            const std::size_t read = (write_pos_ - delay_) & mask;
            left = buf_l_[read];
            right = buf_r_[read];
        }
        buf_l_[write_pos_] = in_l;
        buf_r_[write_pos_] = in_r;
        write_pos_ = (write_pos_ + 1) & mask;
    }

  private:
    std::unique_ptr<float[]> buf_l_;
    std::unique_ptr<float[]> buf_r_;
    std::size_t write_pos_ = 0;
    std::size_t size_ = DELAY_LINE_SIZE;
    std::size_t delay_ = 0;
};

}  // namespace tolvane::dsp
