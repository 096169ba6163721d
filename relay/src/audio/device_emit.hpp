#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "audio/render.hpp"
#include "tolvane/dsp/channel_convert.hpp"

namespace tolvane::audio {

// Stereo frames onto a device of `channels` channels (down-mixed or spread
// as dsp::stereo_to_channels does), in the device's sample format. The S16
// form converts through `scratch`, room for out.size() floats. No allocation.
inline void emit_to_device(std::span<const float> stereo, std::span<float> out,
                           std::uint16_t channels, std::span<float> /*scratch*/) {
    dsp::stereo_to_channels(stereo, out, channels);
}

inline void emit_to_device(std::span<const float> stereo, std::span<std::int16_t> out,
                           std::uint16_t channels, std::span<float> scratch) {
    const std::span<float> device = scratch.first(out.size());
    dsp::stereo_to_channels(stereo, device, channels);
    std::transform(device.begin(), device.end(), out.begin(), to_s16);
}

}  // namespace tolvane::audio
