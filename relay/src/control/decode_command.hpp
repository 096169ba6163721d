#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "control/relay_control_command.hpp"
#include "core/error.hpp"

namespace tolvane::control {

// Decodes one datagram from the mixer: one JSON object, white space around it
// allowed, "op" anywhere among the keys, undeclared keys ignored. The error's
// message is the description the log shows, for example
//   "trailing characters"
//   "missing field `delay_ms`"
//   "duplicate field `bus`"
//   "unknown variant `ping`, expected one of `welcome`, `set_session_delay`,
//    `set_relay_assignment`, `pong`"
//   "invalid type: null, expected a number"
// or the JSON reader's own text for a syntax error. Never throws.
Result<RelayControlCommand> decode_command(std::string_view text);
Result<RelayControlCommand> decode_command(std::span<const std::byte> bytes);

}  // namespace tolvane::control
