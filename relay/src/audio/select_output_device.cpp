#include "audio/select_output_device.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/text/lower.hpp"

namespace tolvane::audio {

namespace {

// Indices of the devices whose lower-cased `field` contains `wanted`.
template <class Field>
std::vector<std::size_t> containing(const std::vector<alsa::OutputDevice>& devices,
                                    const std::string& wanted, Field field) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (text::unicode_lower(field(devices[i])).find(wanted) != std::string::npos)
            found.push_back(i);
    return found;
}

// The session retries every few seconds: one warning per text is enough.
void warn_ambiguous(const std::string& text, const std::vector<alsa::OutputDevice>& devices,
                    const std::vector<std::size_t>& found) {
    static std::mutex mutex;
    static std::optional<std::string> warned_for;
    {
        std::lock_guard lock(mutex);
        if (warned_for == text)
            return;
        warned_for = text;
    }
    std::vector<std::string> names;
    for (std::size_t i : found)
        names.push_back(fmt::format("'{}'", devices[i].name()));
    log::warn(log::kAudio, "--device '{}' matches {} devices ({}); using the first", text,
              found.size(), fmt::join(names, ", "));
}

}  // namespace

Result<alsa::OutputDevice> find_output_device(const std::optional<std::string>& device) {
    if (!device)
        return alsa::default_output_device();
    auto devices = alsa::output_devices();
    if (!devices)
        return fail(std::move(devices).error());
    const std::string wanted = text::unicode_lower(*device);
    auto found = containing(*devices, wanted, [](const auto& d) { return d.name(); });
    if (found.empty())
        found = containing(*devices, wanted, [](const auto& d) { return d.description(); });
    if (!found.empty()) {
        if (found.size() > 1)
            warn_ambiguous(*device, *devices, found);
        return std::move((*devices)[found.front()]);
    }
    std::string none = fmt::format("no output device matching '{}'", *device);
    if (device->empty())
        return fail(std::move(none));
    auto opened = alsa::opens_for_playback(*device);
    if (opened)
        return alsa::OutputDevice(*device);
    // A PCM the configuration knows but cannot open now: say why.
    if (alsa::pcm_defined(*device))
        return fail(std::move(opened.error()).context(std::move(none)));
    return fail(std::move(none));
}

bool output_device_present(const std::optional<std::string>& device) {
    auto dev = find_output_device(device);
    return dev && (device || alsa::opens_for_playback(dev->name()));
}

Result<alsa::OutputDevice> select_output_device(const std::optional<std::string>& device) {
    auto dev = find_output_device(device);
    if (dev && device)
        log::info(log::kAudio, "selected device: {}", dev->name());
    return dev;
}

}  // namespace tolvane::audio
