#include "audio/select_output_device.hpp"

#include <fmt/format.h>

#include "audio/unicode_lower.hpp"
#include "core/log.hpp"

namespace tolvane::audio {

Result<alsa::OutputDevice> select_output_device(const std::optional<std::string>& device) {
    if (!device)
        return alsa::default_output_device();
    auto devices = alsa::output_devices();
    if (!devices)
        return fail(std::move(devices).error());
    const std::string wanted = unicode_lower(*device);
    for (auto& d : *devices) {
        if (unicode_lower(d.name()).find(wanted) != std::string::npos) {
            log::info(log::kAudio, "selected device: {}", d.name());
            return std::move(d);
        }
    }
    return fail(fmt::format("no output device matching '{}'", *device));
}

}  // namespace tolvane::audio
