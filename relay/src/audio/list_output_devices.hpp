#pragma once

#include "core/error.hpp"

namespace tolvane::audio {

// The `list-devices` command: prints the output devices on standard output.
Status list_output_devices();

}  // namespace tolvane::audio
