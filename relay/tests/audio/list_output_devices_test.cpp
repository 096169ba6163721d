/*
 * Calls list_output_devices() inside the test process and compares the text it prints with the
 * expected listing. listing() captures standard output for the length of the call and hands back
 * the text, while the Status comes out through its reference parameter. AlsaTestFixture supplies
 * the devices and must be set up before the call.
 */
#include "audio/list_output_devices.hpp"

#include <gtest/gtest.h>

#include "audio/alsa_test_fixture.hpp"

namespace tolvane::audio {
namespace {

// The text is read while the capture is still active, and the capture ends on return, so a failed
// expectation in the caller prints to the real standard output.
std::string listing(Status& result) {
    FdCapture out(1);
    result = list_output_devices();
    return out.text();
}

TEST(ListOutputDevices, PrintsTheDevicesWithDefaultMarkAndHints) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000),
                          sink("null", {"FLOAT_LE"}, 2, 2, 48000, 48000),
                          sink("hdmi_out", {"S16_LE"}, 2, 8, 48000, 48000),
                          sink("usb_analog_stereo", {"S16_LE"}, 2, 2, 44100, 48000),
                          sink("Loopback", {"FLOAT_LE"}, 1, 2, 8000, 96000)});
    Status result;
    // The "null" sink is configured second but takes no index, so hdmi_out becomes [1].
    EXPECT_EQ(listing(result),
              "Host: ALSA\n"
              "Default output: default\n"
              "\n"
              "Available output devices:\n"
              "  [0] default (default)\n"
              "  [1] hdmi_out \u2014 requires monitor\n"
              "  [2] usb_analog_stereo \u2014 3.5mm jack\n"
              "  [3] Loopback\n"
              "\n"
              "Usage: tolvane-relay connect --device <substring> ...\n"
              "  e.g. --device headphones, --device usb, --device hdmi\n");
    EXPECT_TRUE(result) << result.error().joined();
    EXPECT_EQ(alsa.log(), "");
}

TEST(ListOutputDevices, NoDevicesStillPrintsHeaderAndUsage) {
    // The header names "default" even though no such device is configured, and an empty list
    // counts as success, not as an error.
    AlsaTestFixture alsa({});
    Status result;
    EXPECT_EQ(listing(result),
              "Host: ALSA\n"
              "Default output: default\n"
              "\n"
              "Available output devices:\n"
              "\n"
              "Usage: tolvane-relay connect --device <substring> ...\n"
              "  e.g. --device headphones, --device usb, --device hdmi\n");
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace tolvane::audio
