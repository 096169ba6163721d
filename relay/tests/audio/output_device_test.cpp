/*
 * Checks device enumeration and capability queries against sinks that AlsaTestFixture configures.
 * output_devices() decides which devices are offered at all, supported_output_configs() lists what
 * one device can play, and default_output_config() picks a single configuration from that device.
 * Failures come back as error values, whose message() is the outer context and whose joined() also
 * shows the cause.
 */
#include "audio/alsa/output_device.hpp"

#include <gtest/gtest.h>

#include "audio/alsa_test_fixture.hpp"

namespace tolvane::audio::alsa {
namespace {

std::vector<std::string> names(const std::vector<OutputDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.name());
    return out;
}

TEST(OutputDevices, HintOrderWithoutNullUnopenableOrOutputlessDevices) {
    auto broken = sink("broken", {"NO_SUCH_FORMAT"}, 1, 2, 8000, 48000);
    // This device can be opened, but MU_LAW is its only format and yields no configuration, so it
    // is left out for another reason than "broken".
    auto mulaw = sink("mulaw_only", {"MU_LAW"}, 1, 2, 8000, 8000);
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE", "S16_LE"}, 1, 8, 8000, 192000),
                          sink("null", {"S16_LE"}, 2, 2, 48000, 48000), broken,
                          sink("hdmi_out", {"S16_LE"}, 2, 8, 32000, 192000), mulaw,
                          sink("usb_analog", {"S32_LE"}, 2, 2, 44100, 44100)});
    auto devices = output_devices();
    ASSERT_TRUE(devices) << devices.error().joined();
    EXPECT_EQ(names(*devices), (std::vector<std::string>{"default", "hdmi_out", "usb_analog"}));
    // The broken device's complaints went to the logger (debug), not raw to
    // standard error.
    EXPECT_EQ(alsa.log(), "");
}

TEST(OutputDevices, DefaultDeviceIsNamedDefaultWithoutEnumerating) {
    // With no sinks at all the default device still has its name, and enumeration succeeds with an
    // empty list.
    AlsaTestFixture alsa({});
    EXPECT_EQ(default_output_device().name(), "default");
    auto devices = output_devices();
    ASSERT_TRUE(devices) << devices.error().joined();
    EXPECT_TRUE(devices->empty());
}

TEST(SupportedOutputConfigs, OneRangePerChannelCountAndFormatInAStableOrder) {
    // Two channel counts times two usable formats make four ranges; MU_LAW adds none.
    AlsaTestFixture alsa({sink("dev", {"S16_LE", "FLOAT_LE", "MU_LAW"}, 1, 2, 44100, 48000)});
    auto ranges = OutputDevice("dev").supported_output_configs();
    ASSERT_TRUE(ranges) << ranges.error().joined();
    ASSERT_EQ(ranges->size(), 4u);
    // Ordered by channel count first and then by format, with F32 ahead of I16 although the sink
    // names S16_LE first.
    const SampleFormat expected_format[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::F32,
                                            SampleFormat::I16};
    const std::uint16_t expected_channels[] = {1, 1, 2, 2};
    for (std::size_t i = 0; i < ranges->size(); ++i) {
        const auto& r = (*ranges)[i];
        EXPECT_EQ(r.channels, expected_channels[i]) << i;
        EXPECT_EQ(r.sample_format, expected_format[i]) << i;
        EXPECT_EQ(r.min_sample_rate, 44100u) << i;
        EXPECT_EQ(r.max_sample_rate, 48000u) << i;
        ASSERT_TRUE(r.buffer_size.has_value()) << i;
        EXPECT_LE(r.buffer_size->min, r.buffer_size->max) << i;
    }
    auto def = OutputDevice("dev").default_output_config();
    ASSERT_TRUE(def) << def.error().joined();
    // The default is not simply the first range, which is mono: it is stereo float, at the low end
    // of the 44100 to 48000 range.
    EXPECT_EQ(*def, (SupportedConfig{2, 44100, SampleFormat::F32}));
}

TEST(SupportedOutputConfigs, ChannelCountsAreCappedForPluginDevices) {
    // One format gives one range per channel count starting at 1, so both the number of ranges and
    // the last channel count equal the cap, far below the 1000 offered.
    AlsaTestFixture alsa({sink("wide", {"FLOAT_LE"}, 1, 1000, 48000, 48000)});
    auto ranges = OutputDevice("wide").supported_output_configs();
    ASSERT_TRUE(ranges) << ranges.error().joined();
    ASSERT_EQ(ranges->size(), kMaxProbedChannels);
    EXPECT_EQ(ranges->back().channels, kMaxProbedChannels);
}

TEST(SupportedOutputConfigs, AMissingDeviceIsOneClearErrorNamingIt) {
    // Only "other" exists, so the default device can be named but not opened.
    AlsaTestFixture alsa({sink("other", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto ranges = default_output_device().supported_output_configs();
    ASSERT_FALSE(ranges);
    EXPECT_EQ(ranges.error().message(), "cannot open ALSA device 'default' for playback");
    EXPECT_NE(ranges.error().joined().find("snd_pcm_open: "), std::string::npos);
    EXPECT_EQ(alsa.log(), "");
    // The open failure also passes through default_output_config() unchanged, distinct from the
    // error for a device that opens but has no usable format.
    auto def = OutputDevice("other-missing").default_output_config();
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().message(), "cannot open ALSA device 'other-missing' for playback");
}

TEST(SupportedOutputConfigs, ADeviceWithoutUsableFormatsHasNoDefault) {
    AlsaTestFixture alsa({sink("mulaw", {"MU_LAW"}, 1, 2, 8000, 8000)});
    auto ranges = OutputDevice("mulaw").supported_output_configs();
    // Having no usable format is a successful, empty answer here; only asking for a default turns
    // it into an error.
    ASSERT_TRUE(ranges) << ranges.error().joined();
    EXPECT_TRUE(ranges->empty());
    auto def = OutputDevice("mulaw").default_output_config();
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().message(), "'mulaw' reports no supported output configuration");
}

}  // namespace
}  // namespace tolvane::audio::alsa
