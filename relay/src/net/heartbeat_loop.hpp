#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.hpp"
#include "core/event_fd.hpp"

namespace tolvane::net {

inline constexpr std::chrono::seconds kHeartbeatInterval{1};

// Body of the "heartbeat" worker: sends HEARTBEAT on `fd` (connected to the
// server) at once and then every `interval` until `stop`. A failed send is
// logged and the worker carries on.
void heartbeat_loop(int fd, std::uint32_t session, const StopSignal& stop,
                    Clock::duration interval = kHeartbeatInterval);

}  // namespace tolvane::net
