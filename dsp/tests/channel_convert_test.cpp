#include "tolvane/dsp/channel_convert.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tolvane::dsp {
namespace {

// Three stereo frames with distinct, exactly representable values.
const std::vector<float> kStereo = {0.5f, 0.25f, -1.0f, 1.0f, 0.75f, -0.25f};

TEST(ChannelConvert, DownmixAveragesLeftAndRight) {
    std::vector<float> mono(4, 9.0f);
    EXPECT_EQ(downmix_stereo_to_mono(kStereo, mono), 3u);
    EXPECT_EQ(mono, (std::vector<float>{0.375f, 0.0f, 0.25f, 9.0f}));

    // In place, in a buffer that also holds a stray half frame at the end.
    std::vector<float> buf = kStereo;
    buf.push_back(0.125f);
    EXPECT_EQ(downmix_stereo_to_mono(buf, buf), 3u);
    EXPECT_EQ(std::vector<float>(buf.begin(), buf.begin() + 3),
              (std::vector<float>{0.375f, 0.0f, 0.25f}));

    // A short output takes as many frames as it has room for.
    std::vector<float> two(2);
    EXPECT_EQ(downmix_stereo_to_mono(kStereo, two), 2u);
    EXPECT_EQ(two, (std::vector<float>{0.375f, 0.0f}));
}

// Left and right land on the first two channels, every other channel is
// silent, whether the output is a separate buffer or the input's own, and
// whatever was there before.
TEST(ChannelConvert, SpreadPutsStereoOnTheFirstTwoChannels) {
    for (std::size_t channels : {2u, 3u, 4u, 6u}) {
        std::vector<float> expected;
        for (std::size_t i = 0; i < 3; ++i) {
            expected.push_back(kStereo[2 * i]);
            expected.push_back(kStereo[2 * i + 1]);
            expected.insert(expected.end(), channels - 2, 0.0f);
        }
        std::vector<float> out(3 * channels, 7.0f);
        EXPECT_EQ(spread_stereo(kStereo, out, channels), 3u) << channels;
        EXPECT_EQ(out, expected) << channels;

        std::vector<float> buf(3 * channels, 7.0f);
        std::copy(kStereo.begin(), kStereo.end(), buf.begin());
        EXPECT_EQ(spread_stereo(buf, buf, channels), 3u) << channels;
        EXPECT_EQ(buf, expected) << channels << " in place";
    }
}

TEST(ChannelConvert, SpreadWritesOnlyWholeFramesThatFit) {
    std::vector<float> out(9, 7.0f);  // two 4-channel frames and one slot over
    EXPECT_EQ(spread_stereo(kStereo, out, 4), 2u);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f, 0, 0, -1.0f, 1.0f, 0, 0, 7.0f}));
    for (std::size_t channels : {0u, 1u}) {
        std::vector<float> untouched(6, 7.0f);
        EXPECT_EQ(spread_stereo(kStereo, untouched, channels), 0u);
        EXPECT_EQ(untouched, std::vector<float>(6, 7.0f));
    }
}

TEST(ChannelConvert, PicksTheConversionByChannelCount) {
    std::vector<float> out(12, 7.0f);
    EXPECT_EQ(stereo_to_channels(kStereo, out, 1), 3u);
    EXPECT_EQ(out[0], 0.375f);
    EXPECT_EQ(out[3], 7.0f);
    EXPECT_EQ(stereo_to_channels(kStereo, out, 2), 3u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), kStereo);
    EXPECT_EQ(stereo_to_channels(kStereo, out, 4), 3u);
    EXPECT_EQ(out[8], 0.75f);
    EXPECT_EQ(out[11], 0.0f);
    EXPECT_EQ(stereo_to_channels(kStereo, out, 0), 0u);
}

}  // namespace
}  // namespace tolvane::dsp
