#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_fd.hpp"

namespace tolvane {

// How often an absent output device is looked for again.
inline constexpr std::chrono::seconds kDeviceCheckPeriod{2};

// --wait-for-device, before a session registers: returns once the output
// device that `device` names is there (audio::output_device_present). While
// it is absent it logs Info "waiting for output device '{}'" once (the text
// of --device, or "default"), says so in the service status, and looks again
// every `period`. A stop while waiting is the error "shutdown requested while
// waiting for the output device" (code kStopRequested).
Status wait_for_output_device(const std::optional<std::string>& device, const StopSignal& stop,
                              Clock::duration period = kDeviceCheckPeriod);

}  // namespace tolvane
