/*
 * Checks the hint shown for an audio device name. Words are tried in a fixed order of priority,
 * whatever their position in the name, and a name with none of them gets no hint.
 */
#include "audio/device_hint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tolvane::audio {
namespace {

TEST(DeviceHint, FirstMatchingWordOfTheLowerCasedNameDecides) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> hint;
    };
    // "hdmi usb headphones" holds three known words; headphones wins although it comes last in the
    // name.
    const Case cases[] = {
        {"Headphones", "3.5mm jack"},
        {"front:CARD=PCH,DEV=0 analog", "3.5mm jack"},
        {"hdmi:CARD=HDMI,DEV=0", "requires monitor"},
        {"HDMI_OUT", "requires monitor"},
        {"usbstream:CARD=Device", "USB audio"},
        {"USB Analog Stereo", "3.5mm jack"},  // analog comes before usb
        {"spdif_out", "digital out"},
        {"iec958:CARD=PCH", "digital out"},
        {"hdmi usb headphones", "3.5mm jack"},
        {"default", std::nullopt},
        {"", std::nullopt},
        {"H\u0130DM\u0130", std::nullopt},  // İ lower-cases to i + dot, so no "hdmi"
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_hint(c.name), c.hint) << c.name;
}

}  // namespace
}  // namespace tolvane::audio
