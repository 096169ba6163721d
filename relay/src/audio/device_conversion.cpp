/*
 * Sets up the conversion from the stream's stereo frames to a device of another rate or channel
 * count. All buffers are allocated here, so failures surface as errors before rendering starts.
 */
#include "audio/device_conversion.hpp"

#include <new>
#include <utility>

#include <fmt/format.h>

namespace tolvane::audio {

Result<DeviceConversion> DeviceConversion::create(std::uint32_t stream_rate,
                                                  std::uint32_t device_rate,
                                                  std::uint16_t device_channels) {
    if (device_channels == 0)
        return fail(Error("a device of 0 channels"));
    std::optional<VariableResampler> resampler;
    // With equal rates the resampler stays empty, and render() then has the source fill the stereo
    // buffer directly.
    if (stream_rate != device_rate) {
        // One step's input at most, plus the frame or two the filter's phase
        // may ask for; render() pulls in smaller pieces if ever needed.
        const std::size_t pull =
            kStepFrames * stream_rate / (device_rate == 0 ? 1 : device_rate) + 2;
        auto r = VariableResampler::create(stream_rate, device_rate, 2, pull);
        if (!r)
            return fail(std::move(r).error());
        resampler.emplace(std::move(*r));
    }
    try {
        return DeviceConversion(std::move(resampler), device_channels);
    } catch (const std::bad_alloc&) {
        return fail(Error(fmt::format("cannot allocate the conversion buffers for {} channels",
                                      device_channels)));
    }
}

DeviceConversion::DeviceConversion(std::optional<VariableResampler> resampler,
                                   std::uint16_t channels)
    : resampler_(std::move(resampler)),
      stereo_(new float[2 * kStepFrames]()),
      device_(new float[kStepFrames * channels]()),
      channels_(channels) {}

}  // namespace tolvane::audio
