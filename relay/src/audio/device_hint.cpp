/*
 * Maps a device name to a short description by searching its lower-cased form for known words.
 */
#include "audio/device_hint.hpp"

#include <string>

#include "core/text/lower.hpp"

namespace tolvane::audio {

namespace {

struct HintRule {
    std::string_view word;
    std::string_view description;
};

// Order matters: a name holding both "hdmi" and "usb" gets the hdmi text. Words must be lower case
// to match.
constexpr HintRule kRules[] = {
    {"headphones", "3.5mm jack"}, {"analog", "3.5mm jack"}, {"hdmi", "requires monitor"},
    {"usb", "USB audio"},         {"spdif", "digital out"}, {"iec958", "digital out"},
};

}  // namespace

std::optional<std::string_view> device_hint(std::string_view name) {
    const std::string lower = text::unicode_lower(name);
    for (const auto& rule : kRules)
        if (lower.find(rule.word) != std::string::npos)
            return rule.description;
    return std::nullopt;
}

}  // namespace tolvane::audio
