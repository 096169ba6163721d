/*
 * Checks which output configuration is chosen for test sinks of differing abilities, and what gets
 * logged on the way. The choice is made by querying the sinks through ALSA, so each test sets up
 * its own fixture, whose captured standard error supplies the log lines. Failed queries are
 * checked by their error texts.
 */
#include "audio/choose_output_config.hpp"

#include <gtest/gtest.h>

#include "audio/alsa_test_fixture.hpp"

namespace tolvane::audio {
namespace {

using testing::count_lines_containing;

TEST(ChooseOutputConfig, FollowsTheFourStepsWithTheirLogLines) {
    AlsaTestFixture alsa({
        sink("float_any", {"S16_LE", "FLOAT_LE"}, 1, 8, 8000, 192000),
        sink("s16_stereo_48k", {"S16_LE"}, 2, 2, 48000, 48000),
        sink("s16_mono_44k", {"S16_LE"}, 1, 1, 44100, 44100),
        sink("float_stereo_44k", {"FLOAT_LE"}, 2, 2, 44100, 44100),
        sink("s32_stereo_96k", {"S32_LE"}, 2, 2, 96000, 96000),
    });
    // The last field of the expected config is true where the device gets S16 and the f32 samples
    // need converting.
    struct Case {
        const char* device;
        OutputConfig expected;
        const char* log_line;  // nullptr: nothing logged
    };
    // Every sink is asked for 48000 Hz stereo. Only float_any can do that in float, so it is the
    // one that logs nothing.
    const Case cases[] = {
        {"float_any", {48000, 2, BufferRequest{}, false}, nullptr},
        {"s16_stereo_48k",
         {48000, 2, BufferRequest{}, true},
         "INFO  tolvane_relay::audio] device supports S16 only — will convert from f32"},
        {"s16_mono_44k",
         {44100, 1, BufferRequest{}, true},
         "WARN  tolvane_relay::audio] requested 48000Hz/2ch not supported — using "
         "44100Hz/1ch/S16"},
        {"float_stereo_44k",
         {44100, 2, BufferRequest{}, false},
         "WARN  tolvane_relay::audio] requested 48000Hz/2ch/f32 not supported — using device "
         "default 44100Hz/2ch/f32"},
        // Any other format is opened as float (and fails at the build).
        {"s32_stereo_96k",
         {96000, 2, BufferRequest{}, false},
         "WARN  tolvane_relay::audio] requested 48000Hz/2ch/f32 not supported — using device "
         "default 96000Hz/2ch/f32"},
    };
    for (const auto& c : cases) {
        // The captured log keeps growing over the loop, so its earlier text is cut off to leave
        // just what this call wrote.
        const std::string before = alsa.log();
        auto config = choose_output_config(alsa::OutputDevice(c.device), 48000, 2);
        ASSERT_TRUE(config) << c.device << ": " << config.error().joined();
        EXPECT_EQ(*config, c.expected) << c.device;
        const std::string logged = alsa.log().substr(before.size());
        if (c.log_line) {
            EXPECT_EQ(count_lines_containing(logged, c.log_line), 1u) << logged;
            // Together with the check above, a single newline means the expected line is the only
            // one logged.
            EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
        } else {
            EXPECT_EQ(logged, "") << c.device;
        }
    }
}

// 48000 lies above 8000..22050 and is clamped to 22050. Six channels do not fit either, and the
// result takes the one channel of the first range rather than the sink's maximum of two.
TEST(ChooseOutputConfig, S16FallbackClampsTheRateIntoTheFirstS16Range) {
    AlsaTestFixture alsa({sink("s16_low", {"S16_LE"}, 1, 2, 8000, 22050)});
    auto config = choose_output_config(alsa::OutputDevice("s16_low"), 48000, 6);
    ASSERT_TRUE(config) << config.error().joined();
    EXPECT_EQ(*config, (OutputConfig{22050, 1, BufferRequest{}, true}));
    EXPECT_EQ(count_lines_containing(alsa.log(),
                                     "requested 48000Hz/6ch not supported — using "
                                     "22050Hz/1ch/S16"),
              1u);
}

TEST(ChooseOutputConfig, FailuresCarryTheirContexts) {
    AlsaTestFixture alsa({sink("mulaw", {"MU_LAW"}, 2, 2, 8000, 8000)});
    auto missing = choose_output_config(alsa::OutputDevice("absent"), 48000, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "querying supported output configs");
    // The message is the outermost context; entry 1 of the chain is the cause beneath it.
    EXPECT_EQ(missing.error().chain().at(1), "cannot open ALSA device 'absent' for playback");

    // This sink exists, so the query itself works, but mu-law yields no default to fall back on: a
    // different error from that of the absent device.
    auto none = choose_output_config(alsa::OutputDevice("mulaw"), 48000, 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no default output config");
}

}  // namespace
}  // namespace tolvane::audio
