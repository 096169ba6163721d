#pragma once

#include <cstddef>
#include <span>

namespace tolvane::audio::adaptive {

struct Pitch {
    double period = 0.0;       // frames, fractional; 0: none found
    double correlation = 0.0;  // normalised, of the best lag: 1 is perfectly periodic
};

// The period of the end of `mono` (oldest first), between `min_period` and
// `max_period` frames: a normalised correlation of the last stretch against
// earlier ones, coarse on an 8:1 decimation (cheap enough for the output
// thread at every concealment), then refined at full rate to a fraction of a
// frame. Of lags nearly as good as the best, the shortest wins, so a multiple
// of the period is not taken for it. `scratch` needs mono.size() / 8 floats.
// No allocation.
Pitch find_pitch(std::span<const float> mono, std::size_t min_period, std::size_t max_period,
                 std::span<float> scratch);

}  // namespace tolvane::audio::adaptive
