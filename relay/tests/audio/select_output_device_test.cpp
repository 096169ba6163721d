#include "audio/select_output_device.hpp"

#include <gtest/gtest.h>

#include "audio/alsa_test_fixture.hpp"

namespace tolvane::audio {
namespace {

using testing::count_lines_containing;

TEST(SelectOutputDevice, WithoutAnOptionTakesDefaultWithoutEnumerating) {
    // Nothing would enumerate here, and nothing is logged.
    AlsaTestFixture alsa({sink("broken", {"NO_SUCH_FORMAT"}, 2, 2, 48000, 48000)});
    auto dev = select_output_device(std::nullopt);
    ASSERT_TRUE(dev) << dev.error().joined();
    EXPECT_EQ(dev->name(), "default");
    EXPECT_EQ(alsa.log(), "");
}

TEST(SelectOutputDevice, FirstDeviceWhoseLowerCasedNameContainsTheText) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000),
                          sink("hdmi_out", {"FLOAT_LE"}, 2, 2, 48000, 48000),
                          sink("USB_Analog_Out", {"S16_LE"}, 2, 2, 48000, 48000),
                          sink("Ελληνικά_ΣΑΣ", {"S16_LE"}, 2, 2, 48000, 48000)});
    struct Case {
        std::string option;
        std::string chosen;
    };
    const Case cases[] = {
        {"hdmi", "hdmi_out"},
        {"HDMI", "hdmi_out"},
        {"usb", "USB_Analog_Out"},
        {"analog_OUT", "USB_Analog_Out"},
        {"_out", "hdmi_out"},  // several match: the first in order
        {"", "default"},
        {"ελληνικά", "Ελληνικά_ΣΑΣ"},
        {"ΕΛΛΗΝΙΚΆ_σας", "Ελληνικά_ΣΑΣ"},
    };
    for (const auto& c : cases) {
        const std::string before = alsa.log();
        auto dev = select_output_device(c.option);
        ASSERT_TRUE(dev) << c.option << ": " << dev.error().joined();
        EXPECT_EQ(dev->name(), c.chosen) << c.option;
        EXPECT_EQ(
            count_lines_containing(alsa.log().substr(before.size()),
                                   "INFO  tolvane_relay::audio] selected device: " + c.chosen),
            1u);
    }
}

TEST(SelectOutputDevice, NoMatchRepeatsTheTextAsTyped) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto dev = select_output_device(std::string("Speakers"));
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().joined(), "no output device matching 'Speakers'");
    // The numbers of the listing are not names.
    auto by_number = select_output_device(std::string("0"));
    ASSERT_FALSE(by_number);
    EXPECT_EQ(by_number.error().joined(), "no output device matching '0'");
}

}  // namespace
}  // namespace tolvane::audio
