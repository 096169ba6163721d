#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/device_emit.hpp"
#include "audio/variable_resampler.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// Plays the ring's stereo stream on a device that did not take its rate or
// channel count: resampled to the device's rate at a fixed ratio, then
// down-mixed to mono as (L + R) / 2, copied, or spread onto the first two
// channels of a wider device with silence on the rest.
//
// Everything is allocated by create(); render() never allocates, locks or
// calls the system. A device buffer of any size is converted in steps of at
// most kStepFrames frames. One thread at a time; movable, not copyable.
class DeviceConversion {
  public:
    static constexpr std::size_t kStepFrames = 256;

    // Errors: those of VariableResampler::create (rates more than a factor
    // of 16 apart, a zero rate) and a device of 0 channels.
    static Result<DeviceConversion> create(std::uint32_t stream_rate, std::uint32_t device_rate,
                                           std::uint16_t device_channels);

    // Fills `out` with its whole device frames. `source(std::span<float>)`
    // fills its whole span with stereo frames of the stream (silence where it
    // has none) and is called as often as the stream rate requires.
    template <class Sample, class Source>
    void render(std::span<Sample> out, Source&& source) {
        const std::size_t frames = out.size() / channels_;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(kStepFrames, frames - done);
            const std::span<float> stereo(stereo_.get(), 2 * n);
            if (resampler_) {
                resampler_->render(stereo, [&](std::span<float> in) {
                    source(in);
                    return in.size() / 2;
                });
            } else {
                source(stereo);
            }
            emit(stereo, out.subspan(done * channels_, n * channels_));
            done += n;
        }
    }

    std::uint16_t channels() const { return channels_; }
    bool resamples() const { return resampler_.has_value(); }

  private:
    DeviceConversion(std::optional<VariableResampler> resampler, std::uint16_t channels);

    template <class Sample>
    void emit(std::span<const float> stereo, std::span<Sample> out) const {
        emit_to_device(stereo, out, channels_, std::span<float>(device_.get(), out.size()));
    }

    std::optional<VariableResampler> resampler_;
    std::unique_ptr<float[]> stereo_;  // kStepFrames stereo frames at the device rate
    std::unique_ptr<float[]> device_;  // kStepFrames device frames, for the S16 conversion
    std::uint16_t channels_;
};

}  // namespace tolvane::audio
