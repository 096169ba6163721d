#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

#include "core/error.hpp"

class VResampler;

namespace tolvane::audio {

// Interleaved float frames from one rate to another, with a variable part on
// top that a drift controller steers period by period: the path between the
// sample ring and a device whose clock (or nominal rate) differs from the
// sender's.
//
// The ratio is the number of input frames consumed per output frame,
// relative to in_rate / out_rate: 1 plays the stream at its own speed, above
// 1 consumes it faster (the queue before it drains, the pitch rises by that
// factor), below 1 slower. It is the value a DriftController returns.
//
// Everything is allocated by create(); set_ratio(), process() and render()
// never allocate, lock or call the system, so the output thread may call them
// every period. One thread at a time; movable, not copyable.
class VariableResampler {
  public:
    // Ratios beyond this fraction either way are clamped: far beyond any
    // difference of clocks, and within what the filter is designed for.
    static constexpr double kMaxRatioDeviation = 0.02;

    // A resampler for `channels` interleaved channels from `in_rate` to
    // `out_rate` Hz, whose render() pulls at most `max_pull_frames` frames at
    // a time (its staging buffer). Rates must be within a factor of 16 of
    // each other. Errors: a zero rate, channel count or pull size ("cannot
    // set up a resampler from 48000 Hz to 0 Hz for 2 channels: ..."), or no
    // memory.
    static Result<VariableResampler> create(unsigned in_rate, unsigned out_rate,
                                            std::size_t channels, std::size_t max_pull_frames);

    VariableResampler(VariableResampler&&) noexcept;
    VariableResampler& operator=(VariableResampler&&) noexcept;
    VariableResampler(const VariableResampler&) = delete;
    VariableResampler& operator=(const VariableResampler&) = delete;
    ~VariableResampler();

    // Takes effect gradually over the next few output frames (the filter
    // glides to it), so a new ratio every period makes no step in the output.
    void set_ratio(double ratio);
    double ratio() const { return ratio_; }

    struct Frames {
        std::size_t consumed;  // whole input frames taken from `in`
        std::size_t produced;  // whole output frames written to `out`
    };
    // Runs until `in` is used up or `out` is full, whichever comes first
    // (partial frames at the end of either span are left alone). Input taken
    // but not yet heard stays inside (see held_frames()).
    Frames process(std::span<const float> in, std::span<float> out);

    // Fills `out` with whole frames, pulling input as needed through
    // `pull(std::span<float> buffer) -> std::size_t`, which writes up to
    // buffer.size() / channels() whole frames into `buffer` and returns how
    // many it wrote (e.g. RingConsumer::pop_frames with the channel count).
    // Input pulled and not yet consumed stays staged for the next call.
    // Returns the frames written: fewer than `out` holds only when `pull`
    // returned 0 (the source ran dry); the rest of `out` is left untouched.
    template <class Pull>
    std::size_t render(std::span<float> out, Pull&& pull) {
        const std::size_t want = out.size() / channels_;
        std::size_t produced = 0;
        while (produced < want) {
            if (stage_pos_ == stage_len_) {
                const std::size_t need =
                    std::clamp<std::size_t>(input_frames_for(want - produced), 1, stage_frames_);
                stage_pos_ = 0;
                stage_len_ = pull(std::span<float>(stage_.get(), need * channels_));
                if (stage_len_ == 0) {
                    // The filter may still hold enough input for a frame or two.
                    produced += process({}, out.subspan(produced * channels_)).produced;
                    break;
                }
            }
            const Frames f = process(std::span<const float>(stage_.get() + stage_pos_ * channels_,
                                                            (stage_len_ - stage_pos_) * channels_),
                                     out.subspan(produced * channels_));
            stage_pos_ += f.consumed;
            produced += f.produced;
        }
        return produced;
    }

    // Input frames needed for `out_frames` more output frames at the present
    // ratio, rounded up (a frame more or less, depending on the filter's
    // phase).
    std::size_t input_frames_for(std::size_t out_frames) const;

    // Input frames taken in but not yet heard: those staged by render() plus
    // those inside the filter up to the present output position. Add them to
    // the ring's fill to know how much audio is queued before the device.
    double held_frames() const;

    // Forgets all input (staged and in the filter) and the filter's position,
    // keeping rates and ratio: for a restart after the source ran dry. As
    // after create(), the filter starts on silence, so no input frame is
    // skipped: the first output frame comes once filter_frames() more input
    // frames are in, and it is the first input frame.
    void reset();

    // The filter's delay: input frames it reaches ahead of the output
    // position (32 at the same rate, a little more when down-sampling). When
    // the source runs dry, the last this many frames stay inside until more
    // input pushes them out.
    std::size_t filter_frames() const;

    std::size_t channels() const { return channels_; }
    unsigned in_rate() const { return in_rate_; }
    unsigned out_rate() const { return out_rate_; }

  private:
    void prime();
    VariableResampler(std::unique_ptr<VResampler> vr, unsigned in_rate, unsigned out_rate,
                      std::size_t channels, std::size_t max_pull_frames);

    std::unique_ptr<VResampler> vr_;
    std::unique_ptr<float[]> stage_;
    std::size_t stage_frames_;
    std::size_t stage_pos_ = 0;
    std::size_t stage_len_ = 0;
    std::size_t channels_;
    unsigned in_rate_;
    unsigned out_rate_;
    double ratio_ = 1.0;
};

}  // namespace tolvane::audio
