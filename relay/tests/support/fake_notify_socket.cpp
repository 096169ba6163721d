/*
 * Binds a Unix datagram socket inside a temporary directory, then hands out one queued datagram
 * per receive() call, waiting no longer than the timeout.
 */
#include "support/fake_notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/clock.hpp"

namespace tolvane::testing {

FakeNotifySocket::FakeNotifySocket()
    : path_((dir_.path() / "notify").string()),
      fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid())
        throw std::runtime_error("socket(AF_UNIX) failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, as the copy needs room for the final NUL: 108 bytes hold 107
    // characters.
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("notify socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
}

std::optional<std::string> FakeNotifySocket::receive(std::chrono::milliseconds timeout) {
    // Fixed once, so a retry after EINTR doesn't restart the timeout.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Rounds toward zero: with 0.4 ms left, poll() gets 0 and just checks what is already
        // queued.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char buf[4096];
        // Bytes past 4096 in a datagram are lost; an empty datagram gives an empty string, not
        // nullopt.
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace tolvane::testing
