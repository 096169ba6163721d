/*
 * Runs the relay binary as a child process with `list-devices` and checks its exit status,
 * standard output and standard error as a user would see them. Each test describes fake sinks with
 * device(), turns them into an AlsaTestConfig and passes that configuration's environment to the
 * child. The environment goes through without_log_settings() first, because the tests make exact
 * claims about standard error that inherited log settings could upset.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

SinkDevice device(std::string name, std::string description) {
    SinkDevice d;
    d.name = std::move(name);
    d.description = std::move(description);
    return d;
}

// Takes the map by value, so the caller's copy stays as it was. A test that wants logging must set
// TOLVANE_LOG on the result, since this call overwrites an earlier value.
EnvChanges without_log_settings(EnvChanges env) {
    env["TOLVANE_LOG"] = std::nullopt;
    env["TOLVANE_LOG_STYLE"] = std::nullopt;
    return env;
}

TEST(ListDevicesCommand, PrintsHintedDevicesInOrderWithMarksAndDescriptions) {
    auto broken = device("broken_dev", "Fails to open");
    // alsa-lib does not know this format name, so opening the device fails although its hint is
    // still there to be enumerated.
    broken.formats = {"NO_SUCH_FORMAT"};
    AlsaTestConfig alsa({device("default", "Default Audio Device"),
                         device("hdmi_hdmi0", "HDMI Audio Output"),
                         device("null", "Discard all samples"), broken,
                         device("usb_audio_analog_front", "USB Audio, Analog front speakers"),
                         device("Loopback", "Loopback PCM")});
    auto p = Process::run(relay_binary(), {"list-devices"}, without_log_settings(alsa.env()));
    EXPECT_EQ(p.status(), 0) << p.err();
    // Six devices are configured and four are listed: "null" and "broken_dev" drop out, and the
    // indices count only what is printed, so Loopback, configured sixth, gets [3]. The name
    // "usb_audio_analog_front" contains both "usb" and "analog", and the jack description is the
    // one shown.
    EXPECT_EQ(p.out(),
              "Host: ALSA\n"
              "Default output: default\n"
              "\n"
              "Available output devices:\n"
              "  [0] default (default)\n"
              "  [1] hdmi_hdmi0 \u2014 requires monitor\n"
              "  [2] usb_audio_analog_front \u2014 3.5mm jack\n"
              "  [3] Loopback\n"
              "\n"
              "Usage: tolvane-relay connect --device <substring> ...\n"
              "  e.g. --device headphones, --device usb, --device hdmi\n");
    // The broken device's alsa-lib complaints stay out of sight by default.
    EXPECT_EQ(p.err(), "");
}

TEST(ListDevicesCommand, AlsaDiagnosticsAreDebugLogLinesOfTheAlsaTarget) {
    auto broken = device("broken_dev", "Fails to open");
    broken.formats = {"NO_SUCH_FORMAT"};
    AlsaTestConfig alsa({broken});
    auto env = without_log_settings(alsa.env());
    // Raises only the alsa-lib target to debug, which brings out the diagnostics that the previous
    // test expects to be hidden.
    env["TOLVANE_LOG"] = "tolvane_alsa=debug";
    auto p = Process::run(relay_binary(), {"list-devices"}, env);
    EXPECT_EQ(p.status(), 0) << p.err();
    EXPECT_NE(p.err().find("DEBUG tolvane_alsa] "), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("unknown format NO_SUCH_FORMAT"), std::string::npos) << p.err();
    // "ALSA lib" is how alsa-lib's built-in handler starts its lines, so finding it would mean
    // that messages went to standard error past the logger.
    EXPECT_EQ(p.err().find("ALSA lib"), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("broken_dev"), std::string::npos);
}

TEST(ListDevicesCommand, EnumerationFailureKeepsTheHeaderAndFails) {
    AlsaTestConfig alsa({device("default", "Default Audio Device")});
    // An unreadable configuration makes alsa-lib refuse the enumeration.
    std::ofstream(alsa.asoundrc(), std::ios::trunc) << "pcm.broken {\n    type\n";
    auto p = Process::run(relay_binary(), {"list-devices"}, without_log_settings(alsa.env()));
    EXPECT_EQ(p.status(), 1);
    // The header is printed before the enumeration, so it survives the failure; the usage text
    // does not follow.
    EXPECT_EQ(p.out(),
              "Host: ALSA\n"
              "Default output: default\n"
              "\n"
              "Available output devices:\n");
    // rfind() with position 0 can match only at the start, which makes this a prefix check. The
    // text after the last colon comes from alsa-lib and is left open.
    EXPECT_EQ(p.err().rfind(
                  "Error: enumerating ALSA devices\n\nCaused by:\n    snd_device_name_hint: ", 0),
              0u)
        << p.err();
}

TEST(ListDevicesCommand, DetailsAddDescriptionFormatsRatesAndChannels) {
    // The line break in the hint becomes a space in the listing, which keeps the description on
    // one line.
    auto dac = device("usb_dac", "USB Audio DAC\nFront output");
    dac.formats = {"S16_LE"};
    dac.channels_min = dac.channels_max = 2;
    dac.rate_min = 44100;
    dac.rate_max = 48000;
    // An empty description gives no description line: "[2] multi" is followed directly by its
    // formats.
    auto wide = device("multi", "");
    // Deliberately not in the printed order: the listing shows FLOAT_LE, S32_LE, U8 whatever order
    // the device names them in.
    wide.formats = {"S32_LE", "FLOAT_LE", "U8"};
    wide.channels_min = 1;
    wide.channels_max = 64;  // more than are probed
    // Equal limits print as one number, "96000 Hz", not as a range.
    wide.rate_min = wide.rate_max = 96000;
    AlsaTestConfig alsa({device("default", "Default Audio Device"), dac, wide});
    auto p = Process::run(relay_binary(), {"list-devices", "--details"},
                          without_log_settings(alsa.env()));
    EXPECT_EQ(p.status(), 0) << p.err();
    EXPECT_EQ(p.out(),
              "Host: ALSA\n"
              "Default output: default\n"
              "\n"
              "Available output devices:\n"
              "  [0] default (default)\n"
              "      Default Audio Device\n"
              "      formats: FLOAT_LE, S16_LE; rates: 8000\u2013192000 Hz; channels: 1\u20138\n"
              "  [1] usb_dac \u2014 USB audio\n"
              "      USB Audio DAC Front output\n"
              "      formats: S16_LE; rates: 44100\u201348000 Hz; channels: 2\n"
              "  [2] multi\n"
              "      formats: FLOAT_LE, S32_LE, U8; rates: 96000 Hz; channels: 1\u201332\n"
              "\n"
              "Usage: tolvane-relay connect --device <substring> ...\n"
              "  e.g. --device headphones, --device usb, --device hdmi\n");
    EXPECT_EQ(p.err(), "");
}

}  // namespace
}  // namespace tolvane::testing
