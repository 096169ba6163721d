/*
 * Places, writes and reports latency markers in a stereo stream.
 */
#include "sim/latency_marker.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace tolvane::sim {

void write_marker(std::span<std::int16_t> interleaved) {
    // The second test stops early when the span holds fewer whole frames than a marker.
    for (std::size_t f = 0; f < kMarkerFrames && 2 * f + 1 < interleaved.size(); ++f) {
        const std::int16_t v = f % 2 == 0 ? std::numeric_limits<std::int16_t>::max()
                                          : std::numeric_limits<std::int16_t>::min();
        interleaved[2 * f] = v;
        interleaved[2 * f + 1] = v;
    }
}

std::optional<std::uint64_t> MarkerSchedule::marker_in(std::uint64_t first_frame,
                                                       std::uint32_t frame_count) const {
    // Rounds up to the first multiple at or after first_frame: for interval 1000 and frames 960 to
    // 1199, k is 1 and frame 1000 lies inside.
    const std::uint64_t k = (first_frame + interval_ - 1) / interval_;
    if (k * interval_ < first_frame + frame_count)
        return k;
    return std::nullopt;
}

void print_marker(std::uint64_t k, std::int64_t sent_ns) {
    fmt::print("marker {} {}\n", k, sent_ns);
    // Flushed at once, since output to a pipe is otherwise held back.
    std::fflush(stdout);
}

}  // namespace tolvane::sim
