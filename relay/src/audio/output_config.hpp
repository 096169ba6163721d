#pragma once

#include <cstdint>

#include "audio/buffer_request.hpp"

namespace tolvane::audio {

// How a stream is opened on the chosen device.
struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    BufferRequest buffer;  // Default as chosen; the output start makes it Fixed
    bool use_s16 = false;  // true: the device gets s16 converted from the ring's floats
    bool operator==(const OutputConfig&) const = default;
};

}  // namespace tolvane::audio
