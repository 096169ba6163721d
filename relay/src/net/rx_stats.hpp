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
    std::atomic<std::uint64_t> lost{0};               // sequence numbers skipped over (gaps)
    std::atomic<std::uint64_t> late{0};               // older than the last one taken
    std::atomic<std::uint64_t> duplicates{0};         // the last one taken, again
    std::atomic<std::uint64_t> garbage{0};  // not audio of this session or bus: unreadable
    // Receive errors met on the output thread (adaptive mode), which logs
    // nothing: how many, and the errno of the last. Another thread logs them.
    std::atomic<std::uint64_t> recv_errors{0};
    std::atomic<int> last_recv_errno{0};
    // The same for restarts of the sequence numbers, and the number of the last.
    std::atomic<std::uint64_t> restarts{0};
    std::atomic<std::uint32_t> last_restart{0};
};

}  // namespace tolvane::net
