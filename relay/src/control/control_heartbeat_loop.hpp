#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "core/unique_fd.hpp"

namespace tolvane::control {

inline constexpr std::chrono::seconds kHeartbeatPeriod{2};

// Body of the "ctrl-hb" worker: sends "relay_heartbeat" at once and then every
// `period` while `running` holds, checking it every 100 ms. A failed send is
// logged and the next one comes a period later. Closes `fd` when it ends.
void control_heartbeat_loop(std::string name, const std::atomic<bool>& running, UniqueFd fd,
                            std::chrono::milliseconds period = kHeartbeatPeriod);

}  // namespace tolvane::control
