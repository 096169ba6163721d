#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::net {

// The session's socket on the mixer's group: IPv4 UDP, close-on-exec, address
// reuse on (several relays on one host can share the port), bound to
// 0.0.0.0:`port`, member of `group` on the interface the system picks,
// non-blocking. Each step's failure reads, outermost first, "joining
// multicast group", the step ("creating multicast socket", "SO_REUSEADDR on
// multicast socket", "binding multicast socket", "joining multicast group",
// "set non-blocking"), the system error.
Result<UniqueFd> open_multicast_socket(in_addr group, std::uint16_t port);

// Has the kernel drop well-formed MC_AUDIO of every bus but `bus` before it
// reaches `fd`, so audio the relay ignores never wakes its receive worker;
// everything else (the assigned bus, short or other datagrams) still comes
// through, and the receive worker's own bus check stays the rule. Replaces
// any earlier filter. Error: the system's.
Status set_bus_filter(int fd, std::uint8_t bus);

}  // namespace tolvane::net
