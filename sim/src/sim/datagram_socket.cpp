/*
 * Wraps the UDP socket calls so that failures come back as error values and interrupted sends and
 * receives are retried. It also compares and classifies the addresses those calls use.
 */
#include "sim/datagram_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tolvane::sim {

Result<UniqueFd> bind_udp(const SocketAddress& addr) {
    if (!addr.is_ipv4())
        return fail(addr.to_string() + " is not an IPv4 address");
    // UniqueFd owns the socket from here, so a failed bind closes it on return.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail_errno("creating UDP socket");
    if (::bind(fd.get(), addr.raw(), addr.len) != 0)
        return fail_errno("binding " + addr.to_string());
    return fd;
}

Status send_to(int fd, const SocketAddress& to, std::span<const std::byte> data) {
    while (true) {
        ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, to.raw(), to.len);
        if (n >= 0)
            return {};
        if (errno != EINTR)
            return fail_errno();
    }
}

Result<Datagram> recv_from(int fd, std::span<std::byte> buf) {
    while (true) {
        Datagram d{};
        // recvfrom reads this as the buffer's capacity and overwrites it with the address length,
        // so it is set anew for each attempt.
        d.from.len = sizeof d.from.storage;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&d.from.storage), &d.from.len);
        // Zero is a valid result: UDP allows empty datagrams, and it does not mean end of stream.
        if (n >= 0) {
            d.size = static_cast<std::size_t>(n);
            return d;
        }
        if (errno != EINTR)
            return fail_errno();
    }
}

Status set_multicast_sender(int fd, in_addr interface_addr, int ttl) {
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return fail_errno("setting multicast TTL");
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_addr, sizeof interface_addr) != 0)
        return fail_errno("choosing the multicast interface");
    return {};
}

bool same_address(const SocketAddress& a, const SocketAddress& b) {
    if (a.storage.ss_family != b.storage.ss_family || a.port() != b.port())
        return false;
    // IPv4 compares only the meaningful fields, since the padding in sockaddr_in could differ
    // between equal addresses. Other families are compared byte by byte.
    if (a.is_ipv4()) {
        return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr.s_addr;
    }
    return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

bool is_ipv4_multicast(const SocketAddress& addr) {
    if (!addr.is_ipv4())
        return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    // IN_MULTICAST expects host byte order, while the stored address is in network order.
    return IN_MULTICAST(ntohl(in->sin_addr.s_addr));
}

}  // namespace tolvane::sim
