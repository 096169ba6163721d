#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "core/socket.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::sim {

// An IPv4 UDP socket, close-on-exec, bound to `addr` (the simulator's server
// sockets answer whoever writes to them, so they are not connected).
// Errors: "binding {addr}" over the system error; "{addr} is not an IPv4
// address".
Result<UniqueFd> bind_udp(const SocketAddress& addr);

// sendto(2) with MSG_NOSIGNAL, retried on EINTR.
Status send_to(int fd, const SocketAddress& to, std::span<const std::byte> data);

struct Datagram {
    std::size_t size;
    SocketAddress from;
};
// recvfrom(2), retried on EINTR; a longer datagram is cut to the buffer.
// A receive time-out gives an error for which is_timeout() holds.
Result<Datagram> recv_from(int fd, std::span<std::byte> buf);

// Multicast sending: time-to-live `ttl` (1: never routed off the local
// network) and the interface with the IPv4 address `interface_addr`.
Status set_multicast_sender(int fd, in_addr interface_addr, int ttl);

// Same family, address and port.
bool same_address(const SocketAddress& a, const SocketAddress& b);

// True for 224.0.0.0/4.
bool is_ipv4_multicast(const SocketAddress& addr);

}  // namespace tolvane::sim
