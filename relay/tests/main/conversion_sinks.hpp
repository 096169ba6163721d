#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/alsa_sink.hpp"

namespace tolvane::testing {

// A test sink that takes only these formats, this channel count and rate.
inline SinkDevice only(std::vector<std::string> formats, unsigned channels, unsigned rate) {
    return SinkDevice{.name = "default",
                      .description = "Test sink",
                      .formats = std::move(formats),
                      .channels_min = channels,
                      .channels_max = channels,
                      .rate_min = rate,
                      .rate_max = rate};
}

// Devices that do not take a 48 kHz stereo stream as it is.
inline std::vector<std::pair<const char*, SinkDevice>> conversion_sinks() {
    return {
        {"44.1 kHz only", only({"FLOAT_LE"}, 2, 44100)},
        {"mono", only({"FLOAT_LE", "S16_LE"}, 1, 48000)},
        {"4 channels", only({"FLOAT_LE", "S16_LE"}, 4, 48000)},
    };
}

}  // namespace tolvane::testing
