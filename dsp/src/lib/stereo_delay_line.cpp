/*
 * Turns milliseconds into a bounded sample count and allocates the zeroed histories that process()
 * cycles through.
 */
#include "tolvane/dsp/stereo_delay_line.hpp"

#include <cmath>
#include <limits>

namespace tolvane::dsp {

std::size_t delay_ms_to_samples(float delay_ms) {
    if (!(delay_ms > 0.0f))
        return 0;
    const double samples = std::round(static_cast<double>(delay_ms) / 1000.0 * DELAY_SAMPLE_RATE);
    constexpr auto kMaxWord = std::numeric_limits<std::size_t>::max();
    // Casting a double beyond the range of size_t is undefined, so huge values and infinity are
    // caught first.
    const std::size_t n =
        samples >= static_cast<double>(kMaxWord) ? kMaxWord : static_cast<std::size_t>(samples);
    return n < DELAY_LINE_SIZE - 1 ? n : DELAY_LINE_SIZE - 1;
}

StereoDelayLine::StereoDelayLine(std::size_t delay)
    : buf_l_(new float[DELAY_LINE_SIZE]()), buf_r_(new float[DELAY_LINE_SIZE]()) {
    // The limit reads size_, which its default initializer has already set here.
    set_delay(delay);
}

}  // namespace tolvane::dsp
