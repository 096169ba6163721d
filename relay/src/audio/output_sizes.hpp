#pragma once

#include <algorithm>
#include <cstdint>

namespace tolvane::audio {

// Ring capacity in samples: four times the jitter-buffer target, in 64-bit
// arithmetic with one truncating division at the end.
constexpr std::uint64_t ring_capacity(std::uint32_t buffer_ms, std::uint32_t sample_rate,
                                      std::uint16_t channels) {
    return std::uint64_t{buffer_ms} * 4 * sample_rate * channels / 1000;
}

// The fixed device buffer in frames: buffer_ms of audio in 32-bit arithmetic
// (the product wraps), at least 64 frames.
constexpr std::uint32_t fixed_buffer_frames(std::uint32_t sample_rate, std::uint32_t buffer_ms) {
    const std::uint32_t frames = static_cast<std::uint32_t>(sample_rate * buffer_ms) / 1000;
    return std::max<std::uint32_t>(frames, 64);
}

}  // namespace tolvane::audio
