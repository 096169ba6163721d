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

// The hinted devices, each opened at most once and only when asked about:
// a device the text does not name is never opened, so its plug-in (a sound
// server's, say) is not started at every look for another device.
class Candidates {
  public:
    explicit Candidates(std::vector<alsa::OutputDevice> hints)
        : hints_(std::move(hints)), playable_(hints_.size()) {}

    const std::vector<alsa::OutputDevice>& hints() const { return hints_; }

    // Indices of the output devices whose lower-cased `field` contains
    // `wanted`, in hint order.
    template <class Field>
    std::vector<std::size_t> containing(const std::string& wanted, Field field) {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < hints_.size(); ++i)
            if (text::unicode_lower(field(hints_[i])).find(wanted) != std::string::npos && playable(i))
                found.push_back(i);
        return found;
    }

  private:
    bool playable(std::size_t i) {
        if (!playable_[i])
            playable_[i] = alsa::is_output_device(hints_[i]);
        return *playable_[i];
    }

    std::vector<alsa::OutputDevice> hints_;
    std::vector<std::optional<bool>> playable_;
};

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
    auto hints = alsa::device_hints();
    if (!hints)
        return fail(std::move(hints).error());
    Candidates devices(std::move(*hints));
    const std::string wanted = text::unicode_lower(*device);
    auto found = devices.containing(wanted, [](const auto& d) { return d.name(); });
    if (found.empty())
        found = devices.containing(wanted, [](const auto& d) { return d.description(); });
    if (!found.empty()) {
        if (found.size() > 1)
            warn_ambiguous(*device, devices.hints(), found);
        return devices.hints()[found.front()];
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
