#pragma once

#include "core/error.hpp"

namespace tolvane::audio {

// The `list-devices` command: prints the output devices on standard output.
// With `details`, each device line is followed by the device's description
// and what it accepts (formats, rate range, channel range up to the probed
// limit), indented by 6 spaces.
Status list_output_devices(bool details = false);

}  // namespace tolvane::audio
