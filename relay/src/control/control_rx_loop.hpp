#pragma once

#include <atomic>

#include "audio/locked_delay_line.hpp"
#include "control/control_state.hpp"
#include "control/relay_control_command.hpp"
#include "core/clock.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::control {

// Acts on one command from the mixer: a new delay goes into `state` and, under
// its lock, into the delay line (heard from the next rendered buffer); a new
// bus into `state` (heard from the next datagram); both, and a pong, refresh
// `last_control` to `now`. A welcome outside registration is only logged.
void apply_control_command(const RelayControlCommand& command, ControlState& state,
                           audio::LockedDelayLine& line, Clock::time_point now);

// Body of the "ctrl-rx" worker: receives with a 500 ms time-out while
// `running` holds, decodes and applies each command; an undecodable datagram
// is logged and dropped. Any receive error but the time-out (such as the
// mixer's port refusing) is logged and ends the worker. Closes `fd` when it
// ends.
void control_rx_loop(ControlState& state, audio::LockedDelayLine& line,
                     const std::atomic<bool>& running, UniqueFd fd);

}  // namespace tolvane::control
