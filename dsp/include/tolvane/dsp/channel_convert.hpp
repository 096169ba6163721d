#pragma once

#include <cstddef>
#include <span>

namespace tolvane::dsp {

// Stereo frames onto a device with another channel count. Pure functions on
// interleaved float spans: no allocation, no state, safe in a render callback.
// Each returns the frames it wrote: the whole frames of `stereo` that fit in
// `out`. Input and output may be the same buffer (the loops run in the
// direction that never overwrites a sample before it is read); any other
// overlap is not allowed.

// One channel: (L + R) / 2 per frame.
std::size_t downmix_stereo_to_mono(std::span<const float> stereo, std::span<float> mono);

// `channels` >= 2: L and R on the first two channels, silence on the rest.
// 0 or 1 channel writes nothing.
std::size_t spread_stereo(std::span<const float> stereo, std::span<float> out,
                          std::size_t channels);

// Whichever of the two a device of `channels` channels needs: a copy for 2,
// the down-mix for 1, the spread above 2, nothing for 0.
std::size_t stereo_to_channels(std::span<const float> stereo, std::span<float> out,
                               std::size_t channels);

}  // namespace tolvane::dsp
