#include "audio/list_output_devices.hpp"

namespace tolvane::audio {

Status list_output_devices() { return fail("the list-devices command is not available yet"); }

}  // namespace tolvane::audio
