#pragma once

#include <optional>
#include <string>

#include "audio/alsa/output_device.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// Without `device`: the device named "default", nothing enumerated. With it:
// the first enumerated output device whose lower-cased name contains the
// lower-cased text (Info "selected device: {}"); error "no output device
// matching '{}'" when none does. No fallback to the default device.
Result<alsa::OutputDevice> select_output_device(const std::optional<std::string>& device);

}  // namespace tolvane::audio
