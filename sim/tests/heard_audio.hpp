#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/alsa_sink.hpp"

// What the test sink heard, as 16-bit stereo frames, whatever format the
// relay chose for the device.
namespace tolvane::sim::testing {

struct Frame {
    std::int16_t left, right;
};

// nullopt (with a test failure) when a float sample is not a 16-bit value:
// the relay only ever scales 16-bit samples by 2^-15.
inline std::optional<std::vector<Frame>> heard_frames(const tolvane::testing::Recording& rec) {
    std::vector<Frame> frames;
    if (rec.channels != 2) {
        ADD_FAILURE() << "the sink was opened with " << rec.channels << " channels";
        return std::nullopt;
    }
    for (std::size_t f = 0; f < rec.frames(); ++f) {
        if (rec.format == "S16_LE") {
            frames.push_back({rec.s16[2 * f], rec.s16[2 * f + 1]});
            continue;
        }
        const float l = rec.f32[2 * f] * 32768.0f;
        const float r = rec.f32[2 * f + 1] * 32768.0f;
        if (l != std::trunc(l) || r != std::trunc(r)) {
            ADD_FAILURE() << "frame " << f << " is not a 16-bit value: " << l << "/" << r;
            return std::nullopt;
        }
        frames.push_back({static_cast<std::int16_t>(l), static_cast<std::int16_t>(r)});
    }
    return frames;
}

struct ToneFigures {
    std::size_t sounding_frames = 0;  // frames not silent
    double frequency_hz = 0;          // from the median period of the left channel
    int peak = 0;
    bool channels_equal = true;
};

// The period is measured between rising zero crossings (interpolated between
// samples) and the median taken, so that a frame lost or a silent gap (an
// under-run) here and there does not move the figure.
inline ToneFigures tone_figures(const std::vector<Frame>& frames, std::uint32_t rate) {
    ToneFigures t;
    std::vector<double> periods;
    std::optional<double> last_rise;
    for (std::size_t r = 0; r < frames.size(); ++r) {
        const Frame f = frames[r];
        if (f.left == 0 && f.right == 0) {
            last_rise.reset();
            continue;
        }
        ++t.sounding_frames;
        t.peak = std::max(t.peak, std::abs(static_cast<int>(f.left)));
        t.channels_equal = t.channels_equal && f.left == f.right;
        if (r == 0)
            continue;
        const double a = frames[r - 1].left, b = f.left;
        if (a < 0 && b >= 0) {
            const double rise = static_cast<double>(r - 1) + -a / (b - a);
            if (last_rise)
                periods.push_back(rise - *last_rise);
            last_rise = rise;
        }
    }
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
        t.frequency_hz = rate / periods[periods.size() / 2];
    }
    return t;
}

}  // namespace tolvane::sim::testing
