#include "tolvane/dsp/channel_convert.hpp"

#include <algorithm>

namespace tolvane::dsp {

std::size_t downmix_stereo_to_mono(std::span<const float> stereo, std::span<float> mono) {
    const std::size_t frames = std::min(stereo.size() / 2, mono.size());
    // Forward: frame i is read from 2i and 2i+1 before slot i (<= 2i) is written.
    for (std::size_t i = 0; i < frames; ++i)
        mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    return frames;
}

std::size_t spread_stereo(std::span<const float> stereo, std::span<float> out,
                          std::size_t channels) {
    if (channels < 2)
        return 0;
    const std::size_t frames = std::min(stereo.size() / 2, out.size() / channels);
    // Backward: frame i goes to i*channels (>= 2i), so in place the later
    // frames move out of the way before the earlier ones land on them.
    for (std::size_t i = frames; i-- > 0;) {
        const float left = stereo[2 * i];
        const float right = stereo[2 * i + 1];
        float* frame = out.data() + i * channels;
        frame[0] = left;
        frame[1] = right;
        std::fill(frame + 2, frame + channels, 0.0f);
    }
    return frames;
}

std::size_t stereo_to_channels(std::span<const float> stereo, std::span<float> out,
                               std::size_t channels) {
    return channels == 1 ? downmix_stereo_to_mono(stereo, out)
                         : spread_stereo(stereo, out, channels);
}

}  // namespace tolvane::dsp
