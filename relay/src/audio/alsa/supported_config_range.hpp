#pragma once

#include <cstdint>
#include <optional>

#include "audio/sample_format.hpp"

namespace tolvane::audio::alsa {

// Frames a device's buffer may hold.
struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool operator==(const BufferSizeRange&) const = default;
};

// One combination of channel count and sample format that a device plays,
// with the rates it accepts for it.
struct SupportedConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    std::optional<BufferSizeRange> buffer_size;  // nullopt: unknown
    bool operator==(const SupportedConfigRange&) const = default;
};

// One concrete configuration out of a range.
struct SupportedConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    bool operator==(const SupportedConfig&) const = default;
};

}  // namespace tolvane::audio::alsa
