#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace tolvane {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t len = 0;

    static SocketAddress ipv4(std::uint32_t host_order_addr, std::uint16_t port);
    bool is_ipv4() const { return storage.ss_family == AF_INET; }
    std::uint16_t port() const;
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // "127.0.0.1:5005", "[::1]:5005".
    std::string to_string() const;
};

// "host:port" to an address: a numeric address is taken directly; otherwise
// the host is looked up and the first IPv4 result is used (the first result
// of any family when there is no IPv4 one, so the caller's connect reports
// the mismatch). Errors: the parse or lookup failure ("invalid socket
// address syntax", the resolver's text) or "no addresses resolved for {}"
// (code kNoAddressesResolved).
Result<SocketAddress> resolve_endpoint(std::string_view text);

// Parses a numeric "a.b.c.d:port" or "[v6]:port"; fails with
// "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// An IPv4 UDP socket, close-on-exec, bound to 0.0.0.0 port 0.
Result<UniqueFd> udp_socket_bound_any();
Status connect_socket(int fd, const SocketAddress& addr);
// A close-on-exec duplicate of `fd`.
Result<UniqueFd> dup_cloexec(int fd);
Status set_recv_timeout(int fd, std::chrono::microseconds timeout);
// send(2) with MSG_NOSIGNAL, retried on EINTR.
Status send_datagram(int fd, std::span<const std::byte> data);
Status send_datagram(int fd, std::string_view data);
// recv(2) retried on EINTR; returns the byte count (cut to the buffer size).
Result<std::size_t> recv_datagram(int fd, std::span<std::byte> buf, int flags = 0);
// True for the errors a receive time-out or a non-blocking socket report.
inline bool is_timeout(const Error& e) {
    return e.code() == EAGAIN || e.code() == EWOULDBLOCK;
}
// True for a lookup that succeeded but found no usable address.
inline bool is_no_addresses_resolved(const Error& e) {
    return e.code() == kNoAddressesResolved;
}

}  // namespace tolvane
