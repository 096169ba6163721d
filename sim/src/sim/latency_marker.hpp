#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tolvane::sim {

// A latency marker is kMarkerFrames frames alternating between the two
// full-scale values on both channels, written over the start of a packet. The
// tone never reaches full scale, so a listener finds the marker by its first
// sample being 32767 with -32768 right after it.
inline constexpr std::size_t kMarkerFrames = 4;

void write_marker(std::span<std::int16_t> interleaved);

// Which packets carry a marker: one every `interval_frames` frames of the
// stream, in the packet that holds that frame (the marker is written at the
// packet's start, so it is at most one packet early).
class MarkerSchedule {
  public:
    explicit MarkerSchedule(std::uint64_t interval_frames) : interval_(interval_frames) {}

    // The index of the marker that falls into the packet holding frames
    // [first_frame, first_frame + frame_count), if any. When the interval is
    // shorter than a packet, only the first marker of the packet counts.
    std::optional<std::uint64_t> marker_in(std::uint64_t first_frame,
                                           std::uint32_t frame_count) const;

  private:
    std::uint64_t interval_;
};

// Reports marker `k`, sent at `sent_ns` (CLOCK_MONOTONIC), as "marker K T" on
// standard output, which carries nothing else, for latency measurements.
void print_marker(std::uint64_t k, std::int64_t sent_ns);

}  // namespace tolvane::sim
