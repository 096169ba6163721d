#pragma once

#include <cstdint>

namespace tolvane::audio {

// The device buffer a stream asks for: `Default` lets the ALSA layer choose
// (period near 25 ms, buffer near 100 ms); `Fixed` asks for exactly `frames`
// frames of buffer, in `periods` periods (about a quarter of it by default).
struct BufferRequest {
    enum class Kind : std::uint8_t { Default, Fixed };

    Kind kind = Kind::Default;
    std::uint32_t frames = 0;   // Fixed only
    std::uint32_t periods = 4;  // Fixed only

    static constexpr BufferRequest fixed(std::uint32_t frames, std::uint32_t periods = 4) {
        return {Kind::Fixed, frames, periods};
    }
    bool operator==(const BufferRequest&) const = default;
};

}  // namespace tolvane::audio
