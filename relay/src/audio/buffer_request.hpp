#pragma once

#include <cstdint>

namespace tolvane::audio {

// The device buffer a stream asks for: `Default` lets the ALSA layer choose
// (period near 25 ms, buffer near 100 ms); `Fixed` asks for exactly `frames`
// frames of buffer, in periods of about a quarter of that.
struct BufferRequest {
    enum class Kind : std::uint8_t { Default, Fixed };

    Kind kind = Kind::Default;
    std::uint32_t frames = 0;  // Fixed only

    static constexpr BufferRequest fixed(std::uint32_t frames) { return {Kind::Fixed, frames}; }
    bool operator==(const BufferRequest&) const = default;
};

}  // namespace tolvane::audio
