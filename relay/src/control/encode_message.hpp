#pragma once

#include <string>

#include "control/relay_control_command.hpp"
#include "control/relay_control_event.hpp"

namespace tolvane::control {

// Compact JSON, "op" first, then the fields in their declared order:
// {"op":"register_relay","name":"studio-a"}. Cannot fail.
std::string encode_event(const RelayControlEvent& event);

// The same form for the mixer's commands; the relay only uses it to show a
// received command in its log: {"op":"welcome","bus":"cue","delay_ms":120.0}.
std::string encode_command(const RelayControlCommand& command);

}  // namespace tolvane::control
