#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/sample_ring.hpp"
#include "audio/silence_count.hpp"
#include "tolvane/dsp/stereo_delay_line.hpp"

namespace tolvane::audio {

// A ring float as a signed 16-bit device sample: clamped to [-1, 1], scaled
// by 32767 and truncated toward zero; NaN gives 0. So the ring value of the
// 16-bit sample x leaves as x - 1 for x > 0 and x + 1 for x < 0.
inline std::int16_t to_s16(float v) {
    if (std::isnan(v))
        return 0;
    const float clamped = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

// The unicast render callback: one ring sample per output sample, whatever
// the channel count; 0.0 where the ring is empty, and for the second sample
// of a pair whose first was missing. Each pair is a frame of the stream for
// `silence`. No allocation, lock or system call.
void render_plain(RingConsumer& ring, std::span<float> out, std::uint16_t channels,
                  SilenceCount& silence);
void render_plain(RingConsumer& ring, std::span<std::int16_t> out, std::uint16_t channels,
                  SilenceCount& silence);

// The multicast render callback. Reads `delay` (samples) once per buffer and
// hands it to the delay line, which owns the rest: the callback is the line's
// only user, so nothing is locked. Per frame it pops left then right (0.0
// where the ring is empty; no right pop after a missing left, so frames are
// never split), runs them through the delay line and writes left to channel 1
// and right to channel 2 when there is one. Later channels are left as they
// are (silent), a mono device drops the right result. Two ring samples per
// frame. Returns the frames that found the ring empty, and counts them in
// `silence`.
std::size_t render_delayed(dsp::StereoDelayLine& line, const std::atomic<std::size_t>& delay,
                           RingConsumer& ring, std::span<float> out, std::uint16_t channels,
                           SilenceCount& silence);
std::size_t render_delayed(dsp::StereoDelayLine& line, const std::atomic<std::size_t>& delay,
                           RingConsumer& ring, std::span<std::int16_t> out, std::uint16_t channels,
                           SilenceCount& silence);

}  // namespace tolvane::audio
