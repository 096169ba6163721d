/*
 * Turns a phase counted in cycles into samples, advancing it by frequency over rate for each
 * frame, so 440 Hz at 48000 Hz steps by about 0.00917.
 */
#include "sim/tone_generator.hpp"

#include <cmath>
#include <numbers>

namespace tolvane::sim {

ToneGenerator::ToneGenerator(double frequency_hz, std::uint32_t sample_rate)
    : step_(frequency_hz / static_cast<double>(sample_rate)) {}

void ToneGenerator::render(std::span<std::int16_t> interleaved) {
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        // Peaks at 16383.5, which rounds to 16384 and fits 16 bits.
        const double v = kAmplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * phase_);
        const auto s = static_cast<std::int16_t>(std::lround(v));
        interleaved[i] = s;
        interleaved[i + 1] = s;
        // Wrapping the phase keeps its precision over hours of streaming.
        phase_ += step_;
        phase_ -= std::floor(phase_);
    }
}

}  // namespace tolvane::sim
