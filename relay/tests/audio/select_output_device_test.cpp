#include "audio/select_output_device.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

// Names first, then descriptions, then the text as an ALSA PCM string; the
// devices are test sinks, plus PCMs of the configuration that have no hint.
TEST(SelectOutputDevice, NameThenDescriptionThenAPcmStringThatOpens) {
    auto dac = sink("card1_out", {"S16_LE"}, 2, 2, 48000, 48000);
    dac.description = "USB Audio DAC";
    auto hdmi = sink("hdmi_out", {"FLOAT_LE"}, 2, 2, 48000, 48000);
    hdmi.description = "HDMI 0 (needs a monitor)";
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000), dac, hdmi});
    std::ofstream(alsa.config().asoundrc(), std::ios::app)
        << "pcm.null { type null }\npcm.studio_dac { type null }\n";
    struct Case {
        std::string option;
        std::optional<std::string> chosen;  // nullopt: no device
    };
    const Case cases[] = {
        {"card1", "card1_out"},      // name
        {"usb audio", "card1_out"},  // description, any case
        {"USB AUDIO DAC", "card1_out"},
        {"monitor", "hdmi_out"},        // description
        {"hdmi", "hdmi_out"},           // name before description
        {"studio_dac", "studio_dac"},   // a configuration's PCM without a hint, verbatim
        {"null", "null"},               // left out of the enumeration, but it opens
        {"studio", std::nullopt},       // no substring rule for unlisted PCMs
        {"nowhere_dac", std::nullopt},  // neither listed nor defined
    };
    for (const auto& c : cases) {
        const std::string before = alsa.log();
        auto dev = select_output_device(c.option);
        const std::string log = alsa.log().substr(before.size());
        if (!c.chosen) {
            ASSERT_FALSE(dev) << c.option;
            EXPECT_EQ(dev.error().joined(), "no output device matching '" + c.option + "'");
            continue;
        }
        ASSERT_TRUE(dev) << c.option << ": " << dev.error().joined();
        EXPECT_EQ(dev->name(), *c.chosen) << c.option;
        EXPECT_EQ(count_lines_containing(log, "selected device: " + *c.chosen), 1u) << log;
        EXPECT_EQ(count_lines_containing(log, "WARN"), 0u) << log;
    }
}

// The ALSA configuration's "hw" PCM, as alsa-lib's own configuration defines
// it, and a PCM of a card that is not there.
constexpr const char* kMissingCards = R"(
pcm.hw {
    @args [ CARD DEV SUBDEV ]
    @args.CARD { type string }
    @args.DEV { type integer }
    @args.SUBDEV { type integer default -1 }
    type hw
    card $CARD
    device $DEV
    subdevice $SUBDEV
}
pcm.gone_dac { type hw card 29 }
)";

// A PCM the configuration defines but that does not open (no such card):
// the error gives alsa-lib's reason; a text it does not define stays plain.
TEST(SelectOutputDevice, ADefinedPcmThatDoesNotOpenSaysWhy) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    std::ofstream(alsa.config().asoundrc(), std::ios::app) << kMissingCards;
    for (const std::string pcm : {"hw:29,0", "gone_dac"}) {
        auto dev = select_output_device(pcm);
        ASSERT_FALSE(dev) << pcm;
        EXPECT_EQ(dev.error().joined(),
                  "no output device matching '" + pcm + "': cannot open ALSA device '" + pcm +
                      "' for playback: snd_pcm_open: No such file or directory (no such device, "
                      "or no sound card)");
    }
    auto typo = select_output_device(std::string("gone_dak"));
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error().joined(), "no output device matching 'gone_dak'");
}

TEST(SelectOutputDevice, AmbiguousTextWarnsOnceListingTheCandidatesAndKeepsTheFirst) {
    auto a = sink("dac_left", {"S16_LE"}, 2, 2, 48000, 48000);
    auto b = sink("speakers", {"S16_LE"}, 2, 2, 48000, 48000);
    b.description = "Studio speakers";
    auto c = sink("dac_right", {"S16_LE"}, 2, 2, 48000, 48000);
    AlsaTestFixture alsa({a, b, c});
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto dev = select_output_device(std::string("DAC"));
        ASSERT_TRUE(dev) << dev.error().joined();
        EXPECT_EQ(dev->name(), "dac_left");
    }
    EXPECT_EQ(count_lines_containing(alsa.log(),
                                     "WARN  tolvane_relay::audio] --device 'DAC' matches 2 devices "
                                     "('dac_left', 'dac_right'); using the first"),
              1u)
        << alsa.log();
    EXPECT_EQ(count_lines_containing(alsa.log(), "WARN"), 1u) << alsa.log();
    // Only descriptions match: ambiguity among them is reported the same way.
    auto by_description = select_output_device(std::string("test sink dac"));
    ASSERT_TRUE(by_description);
    EXPECT_EQ(by_description->name(), "dac_left");
    EXPECT_EQ(count_lines_containing(alsa.log(), "matches 2 devices ('dac_left', 'dac_right')"),
              2u);
}

}  // namespace
}  // namespace tolvane::audio
