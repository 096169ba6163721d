#pragma once

#include <atomic>
#include <cstdint>

namespace tolvane::net {

// Counters of one session's receive worker; they only grow. Written by the
// receive worker (one addition per datagram), read by the statistics worker.
struct RxStats {
    std::atomic<std::uint64_t> packets{0};  // datagrams accepted
    std::atomic<std::uint64_t> drops{
        0};  // datagrams rejected (unicast) or out of order (multicast)
    std::atomic<std::uint64_t> ring_full_samples{0};  // stereo frames skipped on a full ring
};

}  // namespace tolvane::net
