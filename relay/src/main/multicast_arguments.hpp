#pragma once

#include <netinet/in.h>

#include <cstdint>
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

// A dotted-decimal IPv4 multicast address (224.0.0.0/4). Errors: "invalid
// group address: {text}" over "invalid IPv4 address syntax" or over "{text}
// is not a multicast address".
Result<in_addr> parse_group_address(std::string_view text);

// The sender of a source-specific join: a dotted-decimal IPv4 address. Error:
// "invalid source address: {text}" over "invalid IPv4 address syntax".
Result<in_addr> parse_source_address(std::string_view text);

// Whether a peer address can ever be talked to, checked once before the
// first attempt: "IPv6 addresses are not supported" (the sockets are IPv4),
// "port 0 cannot be reached".
Status check_peer_address(const SocketAddress& address);

// "port 0 cannot be reached" for port 0.
Status check_port(std::uint16_t port);

}  // namespace tolvane
