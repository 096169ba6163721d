#pragma once

#include <atomic>
#include <cstdint>

#include "audio/sample_ring.hpp"
#include "control/control_state.hpp"
#include "core/unique_fd.hpp"
#include "net/rx_stats.hpp"

namespace tolvane::net {

// Body of the "mc-rx" worker on its duplicate of the non-blocking group
// socket: takes every waiting datagram (at most 2048 bytes of each, so at most
// 510 frames) and hands it to MulticastAudioReceiver; when nothing waits it
// sleeps 1 ms and looks at `running` again. Any receive error but would-block
// is logged and ends the worker. Closes `fd` when it ends.
void multicast_rx_loop(const control::ControlState& control, audio::RingProducer producer,
                       RxStats& stats, const std::atomic<bool>& running,
                       std::atomic<std::uint64_t>& last_packet_ms, UniqueFd fd);

}  // namespace tolvane::net
