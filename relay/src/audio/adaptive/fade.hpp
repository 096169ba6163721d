#pragma once

#include <cstddef>

namespace tolvane::audio::adaptive {

// The one fade of adaptive mode: a linear ramp of `length` steps that never
// reaches 0 or 1 inside, so neither end of a fade repeats a frame's gain.
inline float rise(std::size_t pos, std::size_t length) {
    return static_cast<float>(pos + 1) / static_cast<float>(length + 1);
}

// `from` fading out under `to` fading in, at step `pos` of `length`.
inline float crossfade(float from, float to, std::size_t pos, std::size_t length) {
    const float g = rise(pos, length);
    return from * (1.0f - g) + to * g;
}

// About 2 ms at 48 kHz: short enough to hide nothing of the music, long
// enough that a step between two unrelated signals is not a click.
inline constexpr std::size_t kCrossfadeFrames = 96;

}  // namespace tolvane::audio::adaptive
