#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "audio/sample_ring.hpp"
#include "core/unique_fd.hpp"
#include "net/rx_stats.hpp"

namespace tolvane::net {

// Largest datagram the receive worker reads; longer ones are cut, so at most
// 509 frames of one packet are played.
inline constexpr std::size_t kRxBufferSize = 2048;
// How long one receive may block before `running` is looked at again.
inline constexpr std::chrono::milliseconds kRxPollInterval{500};

// Body of the "rx" worker, the only reader of the session's socket once the
// session is accepted: AUDIO of `session` that is neither late nor a
// duplicate goes into the ring as float samples (newest frames skipped when
// the ring is full), bumps `stats` and stamps `last_packet_ms` (wall-clock
// ms). Ends within kRxPollInterval of `running` going false and closes `fd`.
// Allocates nothing per datagram.
void rx_loop(UniqueFd fd, std::uint32_t session, audio::RingProducer producer, RxStats& stats,
             const std::atomic<bool>& running, std::atomic<std::uint64_t>& last_packet_ms);

}  // namespace tolvane::net
