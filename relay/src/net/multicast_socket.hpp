#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::net {

// The receive buffer the group socket asks for: room for a burst of audio
// while garbage floods the port.
inline constexpr int kMulticastRcvBuf = 1 << 20;

// The session's socket on the mixer's group: IPv4 UDP, close-on-exec, address
// reuse on (several relays on one host can share the port), bound to
// `group`:`port` (so datagrams to other addresses of that port never reach
// it), receive buffer raised to kMulticastRcvBuf (the size granted is logged
// at debug), member of `group` on the interface the system picks - from
// `source` alone when given (a source-specific join) - and non-blocking.
// Each step's failure reads, outermost first, "joining multicast group", the
// step ("creating multicast socket", "SO_REUSEADDR on multicast socket",
// "binding multicast socket", "joining multicast group", "set
// non-blocking"), the system error.
Result<UniqueFd> open_multicast_socket(in_addr group, std::uint16_t port,
                                       std::optional<in_addr> source = std::nullopt);

// Has the kernel drop well-formed MC_AUDIO of every bus but `bus` before it
// reaches `fd`, so audio the relay ignores never wakes its receive worker;
// everything else (the assigned bus, short or other datagrams) still comes
// through, and the receive worker's own bus check stays the rule. Replaces
// any earlier filter. Error: the system's.
Status set_bus_filter(int fd, std::uint8_t bus);

}  // namespace tolvane::net
