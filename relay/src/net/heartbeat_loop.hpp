#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/unique_fd.hpp"

namespace tolvane::net {

inline constexpr std::chrono::seconds kHeartbeatInterval{1};

// Body of the "heartbeat" worker: sends HEARTBEAT on `fd` (connected to the
// server) at once and then about every `interval`, looking at `running` every
// 100 ms. A failed send is logged and the worker carries on. Closes `fd` when
// it ends.
void heartbeat_loop(UniqueFd fd, std::uint32_t session, const std::atomic<bool>& running,
                    std::chrono::milliseconds interval = kHeartbeatInterval);

}  // namespace tolvane::net
