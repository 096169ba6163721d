#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/sample_ring.hpp"
#include "control/control_state.hpp"
#include "net/rx_stats.hpp"

namespace tolvane::net {

// MC_AUDIO: tag 8, bus code, little-endian u32 sequence number, then 16-bit
// little-endian stereo frames (left, right); 1 to 3 trailing bytes are ignored.
inline constexpr std::byte kMcAudioTag{8};
inline constexpr std::size_t kMcAudioHeader = 6;
// A backward jump at least this long is the sender starting its numbering over.
inline constexpr std::uint32_t kMcRestartDistance = 1000000;

// What the "mc-rx" worker does with each datagram it takes off the group
// socket: keeps the assigned bus, plays it, counts it and refreshes
// `last_packet_ms`. Other tags, other buses and datagrams shorter than the
// header are ignored without a trace. A sequence number that is not newer
// than the last one (unless it lies 10^6 or more below it: a restart or a wrap)
// is counted in `drops` but played all the same; gaps are not waited for.
class MulticastAudioReceiver {
  public:
    MulticastAudioReceiver(const control::ControlState& control, audio::RingProducer& producer,
                           RxStats& stats, std::atomic<std::uint64_t>& last_packet_ms)
        : control_(control), producer_(producer), stats_(stats), last_packet_ms_(last_packet_ms) {}

    // No allocation and no lock but the bus field's own.
    void on_datagram(std::span<const std::byte> datagram);

  private:
    const control::ControlState& control_;
    audio::RingProducer& producer_;
    RxStats& stats_;
    std::atomic<std::uint64_t>& last_packet_ms_;
    // Sequence number of the last datagram played; none before the first.
    bool have_last_seq_ = false;
    std::uint32_t last_seq_ = 0;
};

}  // namespace tolvane::net
