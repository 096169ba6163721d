#pragma once

#include <optional>
#include <string>

#include "audio/alsa/output_device.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// The device a `--device` text names, without logging the choice:
//  - without `device`: the device named "default", nothing enumerated;
//  - the first enumerated output device whose lower-cased name contains the
//    lower-cased text;
//  - else the first whose lower-cased description contains it;
//  - else the text itself, when it is an ALSA PCM string that opens for
//    playback ("hw:0,0", "plughw:1,0", a name of the configuration, "null");
//  - else the error "no output device matching '{}'" with the text as typed,
//    over alsa-lib's reason when the configuration defines that PCM (a card
//    that is not there) but it does not open.
// A text that several names (or, failing those, several descriptions)
// contain keeps the first, with a warning listing them all (once for the
// same text in a row). No fallback to the default device. Only the devices
// whose name or description contains the text are opened to see whether
// they play.
Result<alsa::OutputDevice> find_output_device(const std::optional<std::string>& device);

// True when find_output_device() finds the device now and, for the default
// device, it opens for playback. Logs nothing but the ambiguity warning.
bool output_device_present(const std::optional<std::string>& device);

// find_output_device(), logging Info "selected device: {}" when `device` was
// given.
Result<alsa::OutputDevice> select_output_device(const std::optional<std::string>& device);

}  // namespace tolvane::audio
