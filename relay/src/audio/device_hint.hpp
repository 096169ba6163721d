#pragma once

#include <optional>
#include <string_view>

namespace tolvane::audio {

// The short description shown after a device in the listing, from the first
// word of headphones, analog, hdmi, usb, spdif, iec958 found in the
// lower-cased name; nullopt when none is.
std::optional<std::string_view> device_hint(std::string_view name);

}  // namespace tolvane::audio
