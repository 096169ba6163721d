#pragma once

#include <chrono>
#include <string_view>

#include "core/clock.hpp"
#include "core/event_fd.hpp"

namespace tolvane::control {

inline constexpr std::chrono::seconds kHeartbeatPeriod{2};

// Body of the "ctrl-hb" worker: sends "relay_heartbeat" on `fd` at once and
// then every `period` until `stop`. A failed send is logged and the next one
// comes a period later.
void control_heartbeat_loop(int fd, std::string_view name, const StopSignal& stop,
                            Clock::duration period = kHeartbeatPeriod);

}  // namespace tolvane::control
