/*
 * Holds the caller until the output device is present, checking once per period and announcing the
 * wait a single time, or returns an error when a stop comes first.
 */
#include "main/wait_for_device.hpp"

#include <fmt/format.h>

#include "audio/select_output_device.hpp"
#include "core/log.hpp"
#include "core/service_notify.hpp"
#include "core/wait.hpp"

namespace tolvane {

Status wait_for_output_device(const std::optional<std::string>& device, const StopSignal& stop,
                              Clock::duration period) {
    bool announced = false;
    // Checked before any wait, so a device that is already there succeeds at once and silently,
    // even with a stop raised.
    while (!audio::output_device_present(device)) {
        if (!announced) {
            const std::string line =
                fmt::format("waiting for output device '{}'", device.value_or("default"));
            log::info(log::kMain, "{}", line);
            service_notify::status(line);
            announced = true;
        }
        if (!wait_unless_stopped(stop, period))
            return fail(
                Error("shutdown requested while waiting for the output device", kStopRequested));
    }
    if (announced)
        log::info(log::kMain, "output device '{}' is there", device.value_or("default"));
    return {};
}

}  // namespace tolvane
