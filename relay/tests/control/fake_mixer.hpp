#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/socket.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::testing {

// The mixer's control plane, for tests: one UDP socket on 127.0.0.1 that
// records who spoke last and answers there.
class FakeMixer {
  public:
    // On `port` of 127.0.0.1, or an ephemeral port.
    explicit FakeMixer(std::uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const auto local = SocketAddress::ipv4(INADDR_LOOPBACK, port);
        EXPECT_EQ(::bind(fd_.get(), local.raw(), local.len), 0);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(bound.sin_port);
        const int on = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    SocketAddress socket_address() const { return SocketAddress::ipv4(INADDR_LOOPBACK, port_); }

    // The next datagram, or nullopt after `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buf[4096];
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_name = &peer_;
        msg.msg_namelen = sizeof peer_;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
        if (n < 0)
            return std::nullopt;
        peer_len_ = msg.msg_namelen;
        arrived_ = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                // The kernel stamps arrival on the wall clock; carried over
                // to the monotonic clock by the distance to now.
                const auto wall_now = std::chrono::system_clock::now().time_since_epoch();
                const auto wall_stamp =
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
                const auto waited =
                    std::chrono::duration_cast<Clock::duration>(wall_now - wall_stamp);
                if (waited > Clock::duration::zero())
                    arrived_ -= waited;
            }
        }
        return std::string(buf, static_cast<std::size_t>(n));
    }

    // When the datagram last returned by receive() reached the socket: a
    // test that was busy elsewhere still sees the relay's own timing.
    Clock::time_point last_arrival() const { return arrived_; }

    // The next datagram whose "op" is `op`, skipping others (heartbeats);
    // nullopt when none came within `timeout`.
    std::optional<std::string> receive_op(std::string_view op, std::chrono::milliseconds timeout) {
        const std::string needle = "{\"op\":\"" + std::string(op) + "\"";
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto got = receive(std::max(left, std::chrono::milliseconds(1)));
            if (got && got->starts_with(needle))
                return got;
        }
        return std::nullopt;
    }

    // Sends `text` to whoever spoke last.
    void reply(std::string_view text) {
        ASSERT_GT(peer_len_, 0u) << "nobody spoke to the mixer yet";
        ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
                 peer_len_);
    }

    // Closes the socket: the relay's next sends are refused by the host.
    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    Clock::time_point arrived_;
};

}  // namespace tolvane::testing
