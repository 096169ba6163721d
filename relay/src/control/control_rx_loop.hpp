#pragma once

#include <cstdint>
#include <functional>

#include "control/control_state.hpp"
#include "control/relay_control_command.hpp"
#include "core/clock.hpp"
#include "core/event_fd.hpp"

namespace tolvane::control {

// Acts on one command from the mixer: a new delay goes into `state` (heard
// from the next rendered buffer); a new bus into `state` (heard from the next
// datagram); both, and a pong, refresh `last_control` to `now`. A welcome
// outside registration is only logged. Returns true when the bus changed
// hands, so the watch can look again.
bool apply_control_command(const RelayControlCommand& command, ControlState& state,
                           Clock::time_point now);

// Body of the "ctrl-rx" worker on `fd`, the connected control socket: sleeps
// in poll() until a datagram or `stop`, decodes and applies each command and
// calls `on_bus_change` with the new bus right after an assignment; an
// undecodable datagram is logged and dropped. Any receive error (such as the
// mixer's port refusing) is logged and ends the worker.
void control_rx_loop(int fd, const StopSignal& stop, ControlState& state,
                     const std::function<void(std::uint8_t)>& on_bus_change);

}  // namespace tolvane::control
