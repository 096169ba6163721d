#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "audio/sample_ring.hpp"

namespace tolvane::net {

// Stereo frames go into the ring in chunks built on the stack, each
// published with one store: the consumer is told once per chunk rather than
// once per frame, and nothing is allocated.
inline constexpr std::size_t kPushChunkFrames = 256;

// Pushes `frames` stereo frames that `fill(first, out)` writes, interleaved,
// into `out` (frames first .. first + out.size() / 2). Stops at the first
// chunk that does not fit whole: the rest would find the ring as full.
// Returns the frames pushed.
template <class Fill>
std::size_t push_chunked(audio::RingProducer& producer, std::size_t frames, Fill&& fill) {
    std::array<float, 2 * kPushChunkFrames> chunk;
    std::size_t pushed = 0;
    while (pushed < frames) {
        const std::size_t n =
            frames - pushed < kPushChunkFrames ? frames - pushed : kPushChunkFrames;
        const std::span<float> out(chunk.data(), 2 * n);
        fill(pushed, out);
        const std::size_t taken = producer.push_frames(out, 2);
        pushed += taken;
        if (taken < n)
            break;
    }
    return pushed;
}

}  // namespace tolvane::net
