#pragma once

#include <netinet/in.h>

#include <string_view>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "core/socket.hpp"

namespace tolvane {

// The mixer's control-plane address, taken as a numeric "a.b.c.d:port" or
// looked up once (the first IPv4 address wins). Error: "invalid control
// server: {text}" over the parse or lookup failure; a lookup cut short by
// `stop` is the bare stop request (code kStopRequested).
Result<SocketAddress> resolve_control_server(std::string_view text, const StopSignal& stop);

// A dotted-decimal IPv4 address (multicast or not: a unicast address only
// fails when the group is joined). Error: "invalid group address: {text}" over
// "invalid IPv4 address syntax".
Result<in_addr> parse_group_address(std::string_view text);

}  // namespace tolvane
