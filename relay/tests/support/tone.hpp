#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/alsa_sink.hpp"

namespace tolvane::testing {

// One channel of a recording as floats in [-1, 1) (S16 scaled by 2^-15).
inline std::vector<float> channel_of(const Recording& rec, unsigned channel) {
    std::vector<float> out;
    const std::size_t frames = rec.frames();
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t i = f * rec.channels + channel;
        out.push_back(rec.format == "FLOAT_LE" ? rec.f32[i]
                                               : static_cast<float>(rec.s16[i]) / 32768.0f);
    }
    return out;
}

// The part of `x` from the first to the last sample above `threshold` in
// magnitude, with `trim` samples cut off either end (the fades of a start and
// an end); empty when too little is left.
inline std::vector<float> sounding(const std::vector<float>& x, float threshold, std::size_t trim) {
    const auto loud = [&](float v) { return std::fabs(v) > threshold; };
    const auto first = std::find_if(x.begin(), x.end(), loud);
    const auto last = std::find_if(x.rbegin(), x.rend(), loud);
    if (first == x.end())
        return {};
    const auto begin = static_cast<std::size_t>(first - x.begin());
    const std::size_t end = x.size() - static_cast<std::size_t>(last - x.rbegin());
    if (end - begin <= 2 * trim)
        return {};
    return {x.begin() + static_cast<std::ptrdiff_t>(begin + trim),
            x.begin() + static_cast<std::ptrdiff_t>(end - trim)};
}

// The frequency of the tone in `x` at `rate` Hz, from the median time
// between its rising zero crossings (interpolated between samples), so that
// a gap of silence here and there does not move it. nullopt with fewer than
// three crossings.
inline std::optional<double> tone_frequency(const std::vector<float>& x, unsigned rate) {
    std::vector<double> crossings;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    }
    if (crossings.size() < 3)
        return std::nullopt;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    const auto mid = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
    std::nth_element(periods.begin(), mid, periods.end());
    return rate / *mid;
}

// The tone's amplitude: the 99th percentile of |x|, within 0.02 % of a
// sine's peak. Unlike the maximum it ignores the few samples around a gap
// that the ring ran dry in (a loaded, sanitized run has some), where a
// resampled hard edge rings above the tone.
inline float level(std::vector<float> x) {
    if (x.empty())
        return 0;
    for (float& v : x)
        v = std::fabs(v);
    const auto at = x.begin() + static_cast<std::ptrdiff_t>(x.size() * 99 / 100);
    std::nth_element(x.begin(), at, x.end());
    return *at;
}

// The conversion tests' signal: a 48 kHz stereo tone of 440 Hz, left at 0.6
// and right at 0.2 of full scale, frame k as the sender's 16-bit samples.
inline constexpr double kToneLeft = 0.6, kToneRight = 0.2;
inline std::pair<std::int16_t, std::int16_t> tone_frame(std::uint64_t k) {
    const double s =
        std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(k % 48000) / 48000);
    return {static_cast<std::int16_t>(std::lround(kToneLeft * 32767 * s)),
            static_cast<std::int16_t>(std::lround(kToneRight * 32767 * s))};
}

// A recording of that tone played on a device of `channels` channels at
// `rate` Hz: 440 Hz on every sounding channel, at least `min_seconds` of it;
// a mono device hears (L + R) / 2, a wider one L and R on its first two
// channels and silence on the rest.
inline void expect_tone_on_device(const Recording& rec, unsigned channels, unsigned rate,
                                  double min_seconds) {
    ASSERT_EQ(rec.channels, channels);
    ASSERT_EQ(rec.rate, rate);
    const std::vector<double> levels = channels == 1
                                           ? std::vector<double>{(kToneLeft + kToneRight) / 2}
                                           : std::vector<double>{kToneLeft, kToneRight};
    for (unsigned c = 0; c < channels; ++c) {
        // 10 ms off either end: the start and end of the sound.
        const auto heard = sounding(channel_of(rec, c), 0.01f, rate / 100);
        if (c >= levels.size()) {
            EXPECT_TRUE(heard.empty()) << "channel " << c << " is not silent";
            continue;
        }
        ASSERT_GE(static_cast<double>(heard.size()), min_seconds * rate) << "channel " << c;
        const auto hz = tone_frequency(heard, rate);
        ASSERT_TRUE(hz) << "channel " << c;
        EXPECT_NEAR(*hz, 440.0, 0.5) << "channel " << c;
        EXPECT_NEAR(level(heard), levels[c], 0.01) << "channel " << c;
    }
}

}  // namespace tolvane::testing
