#pragma once

#include <cstdint>
#include <span>

namespace tolvane::sim {

// A sine tone at half of full scale, the same on both channels. Half scale
// leaves the full-scale values free for latency markers.
class ToneGenerator {
  public:
    static constexpr double kAmplitude = 0.5;

    ToneGenerator(double frequency_hz, std::uint32_t sample_rate);

    // Fills interleaved stereo frames, continuing the phase of the last call.
    void render(std::span<std::int16_t> interleaved);

  private:
    double phase_ = 0.0;  // in cycles, kept in [0, 1)
    double step_;
};

}  // namespace tolvane::sim
