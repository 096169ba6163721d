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

// The longest control message: a longer datagram is refused whole.
inline constexpr std::size_t kMaxControlMessage = 2048;

// Decodes a datagram received into `buf` with MSG_TRUNC, `length` being its
// whole length: one longer than `buf` fails with "control message of {n}
// bytes is longer than 2048".
Result<RelayControlCommand> decode_received(std::span<const std::byte> buf, std::size_t length);

}  // namespace tolvane::control
