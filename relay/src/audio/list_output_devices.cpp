#include "audio/list_output_devices.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "audio/alsa/output_device.hpp"
#include "audio/device_hint.hpp"

namespace tolvane::audio {

Status list_output_devices() {
    const alsa::OutputDevice def = alsa::default_output_device();
    fmt::print("Host: ALSA\n");
    fmt::print("Default output: {}\n\n", def.name());
    fmt::print("Available output devices:\n");
    // What is printed stays printed when the enumeration fails.
    std::fflush(stdout);
    auto devices = alsa::output_devices();
    if (!devices)
        return fail(std::move(devices).error());
    for (std::size_t i = 0; i < devices->size(); ++i) {
        const std::string& name = (*devices)[i].name();
        const std::string_view mark = name == def.name() ? " (default)" : "";
        if (auto hint = device_hint(name))
            fmt::print("  [{}] {}{} \u2014 {}\n", i, name, mark, *hint);
        else
            fmt::print("  [{}] {}{}\n", i, name, mark);
    }
    fmt::print("\nUsage: tolvane-relay connect --device <substring> ...\n");
    fmt::print("  e.g. --device headphones, --device usb, --device hdmi\n");
    std::fflush(stdout);
    return {};
}

}  // namespace tolvane::audio
