#pragma once

#include <cstdint>

#include "audio/alsa/output_device.hpp"
#include "audio/output_config.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// The configuration to open `device` with for a requested rate and channel
// count, first match wins: float at exactly the request (silent); s16 at
// exactly the request (Info); the first s16 range at the request's rate
// clamped into it (Warn); the device default (Warn). No resampling or
// channel mapping happens anywhere: a different choice plays as it is.
Result<OutputConfig> choose_output_config(const alsa::OutputDevice& device,
                                          std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace tolvane::audio
