#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/socket.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::testing {

inline std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// A UDP socket on 127.0.0.1 with an ephemeral port: the fake server side of
// the tests. Setup failures abort: nothing can be tested without it.
class UdpTestPeer {
  public:
    struct Datagram {
        std::vector<std::byte> bytes;
        SocketAddress from;
        Clock::time_point at;
    };

    // `port` 0 picks a free one.
    explicit UdpTestPeer(std::uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        auto addr = SocketAddress::ipv4(INADDR_LOOPBACK, port);
        if (!fd_.valid() || ::bind(fd_.get(), addr.raw(), addr.len) != 0)
            std::abort();
        address_.len = sizeof(sockaddr_in);
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_.storage),
                          &address_.len) != 0)
            std::abort();
    }

    int fd() const { return fd_.get(); }
    const SocketAddress& address() const { return address_; }
    std::uint16_t port() const { return address_.port(); }
    // The last sender seen by receive(); replies go there.
    const std::optional<SocketAddress>& peer() const { return peer_; }

    std::optional<Datagram> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        d.from.len = sizeof d.from.storage;
        ssize_t n = ::recvfrom(fd_.get(), d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&d.from.storage), &d.from.len);
        if (n < 0)
            return std::nullopt;
        d.at = Clock::now();
        d.bytes.resize(static_cast<std::size_t>(n));
        peer_ = d.from;
        return d;
    }

    void send_to(const SocketAddress& to, std::span<const std::byte> data) const {
        if (::sendto(fd_.get(), data.data(), data.size(), 0, to.raw(), to.len) < 0)
            std::abort();
    }
    void reply(std::span<const std::byte> data) const {
        if (!peer_)
            std::abort();
        send_to(*peer_, data);
    }

  private:
    UniqueFd fd_;
    SocketAddress address_;
    std::optional<SocketAddress> peer_;
};

// The relay side: bound to any port and connected to `server`, like a session
// socket. Its address as the server sees it is local_address().
inline UniqueFd connected_client(const SocketAddress& server) {
    auto fd = udp_socket_bound_any();
    if (!fd || !connect_socket(fd->get(), server))
        std::abort();
    return std::move(*fd);
}

inline SocketAddress local_address(int fd) {
    SocketAddress a;
    a.len = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0)
        std::abort();
    return SocketAddress::ipv4(INADDR_LOOPBACK, a.port());
}

}  // namespace tolvane::testing
