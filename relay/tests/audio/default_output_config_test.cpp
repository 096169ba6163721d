/*
 * Checks how a default configuration is picked from a list of supported ranges. The ranges are
 * built by hand, so no ALSA device or fixture is needed, and each case sets up a contest that one
 * ranking rule decides.
 */
#include "audio/alsa/default_output_config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::audio::alsa {
namespace {

// Leaves the optional last field empty; the cases here differ only in channels, rates and format.
SupportedConfigRange range(std::uint16_t ch, std::uint32_t min, std::uint32_t max, SampleFormat f) {
    return {ch, min, max, f, std::nullopt};
}

TEST(PickDefaultConfig, RanksChannelsThenFormatThenRates) {
    using F = SampleFormat;
    struct Case {
        const char* what;
        std::vector<SupportedConfigRange> ranges;
        std::optional<SupportedConfig> expected;
    };
    // Earlier rules outrank later ones: mono U8 at 8000 beats four-channel F32 at 44100. In the
    // 44100 case, 48000..96000 has the higher maximum but does not contain 44100, so 8000..48000
    // wins and is played at 44100 rather than at its own maximum.
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"stereo beats mono and more channels",
         {range(1, 8000, 48000, F::F32), range(2, 48000, 48000, F::I32),
          range(6, 8000, 192000, F::F32)},
         SupportedConfig{2, 48000, F::I32}},
        {"mono beats more channels",
         {range(1, 8000, 8000, F::U8), range(4, 44100, 44100, F::F32)},
         SupportedConfig{1, 8000, F::U8}},
        {"more channels win when neither 1 nor 2",
         {range(4, 48000, 48000, F::F32), range(6, 48000, 48000, F::I16)},
         SupportedConfig{6, 48000, F::I16}},
        {"f32 over s16 over u16 over others",
         {range(2, 48000, 48000, F::I32), range(2, 48000, 48000, F::U16),
          range(2, 48000, 48000, F::F32), range(2, 48000, 48000, F::I16)},
         SupportedConfig{2, 48000, F::F32}},
        {"u16 over s32",
         {range(2, 8000, 8000, F::U16), range(2, 48000, 48000, F::I32)},
         SupportedConfig{2, 8000, F::U16}},
        {"44100 within the range, played at 44100",
         {range(2, 48000, 96000, F::I16), range(2, 8000, 48000, F::I16)},
         SupportedConfig{2, 44100, F::I16}},
        {"higher max rate, played at its max",
         {range(2, 88200, 96000, F::F32), range(2, 48000, 48000, F::F32)},
         SupportedConfig{2, 96000, F::F32}},
        {"the later of two equal ranges",
         {range(2, 8000, 48000, F::F32), range(2, 44100, 48000, F::F32)},
         SupportedConfig{2, 44100, F::F32}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_default_config(c.ranges), c.expected) << c.what;
}

}  // namespace
}  // namespace tolvane::audio::alsa
