#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::audio {

// Sample formats the ALSA layer looks for on a device, in probing order.
enum class SampleFormat : std::uint8_t { F32, I16, U16, I32, I24, U8 };

inline constexpr SampleFormat kProbedFormats[] = {SampleFormat::F32, SampleFormat::I16,
                                                  SampleFormat::U16, SampleFormat::I32,
                                                  SampleFormat::I24, SampleFormat::U8};

// The ALSA name of the format ("FLOAT_LE", "S16_LE", ...).
constexpr std::string_view alsa_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return "FLOAT_LE";
        case SampleFormat::I16:
            return "S16_LE";
        case SampleFormat::U16:
            return "U16_LE";
        case SampleFormat::I32:
            return "S32_LE";
        case SampleFormat::I24:
            return "S24_3LE";
        case SampleFormat::U8:
            return "U8";
    }
    return "?";
}

}  // namespace tolvane::audio
