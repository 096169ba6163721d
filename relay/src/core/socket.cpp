/*
 * Builds, parses, prints and resolves IPv4 and IPv6 addresses, and wraps the system calls a UDP
 * endpoint needs. Ports are passed in host byte order and stored in network order inside
 * sockaddr_storage, whose ss_family tells readers which layout applies. resolve_endpoint tries the
 * numeric parser first and asks the system resolver only when that fails. The descriptor wrappers
 * report a failed call as an error taken from errno.
 */
#include "core/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tolvane {

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_addr, std::uint16_t port) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(host_order_addr);
    // The length is that of the IPv4 structure, not of the larger storage, since it is handed to
    // bind and connect as the address size.
    a.len = sizeof(sockaddr_in);
    return a;
}

std::uint16_t SocketAddress::port() const {
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

std::string SocketAddress::to_string() const {
    // Sized for the longest IPv6 text and its terminator, which also covers IPv4.
    char host[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host,
                  sizeof host);
        return fmt::format("{}:{}", host, port());
    }
    if (storage.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host,
                  sizeof host);
        // The brackets keep the address's own colons apart from the port's, and
        // parse_socket_address reads this form back.
        return fmt::format("[{}]:{}", host, port());
    }
    return "<unknown>";
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
    std::uint16_t port = 0;
    // Signs and spaces are refused here; from_chars then rejects what does not fit 16 bits, so
    // "65535" passes and "65536" fails. Port 0 is accepted.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc{} || p != s.data() + s.size())
        return {};
    return port;
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
    // Splitting at the last colon leaves IPv6 hosts whole: "[::1]:5005" gives "[::1]" and "5005".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail("invalid socket address syntax");
    auto host = text.substr(0, colon);
    auto port = parse_port(text.substr(colon + 1));
    if (!port)
        return fail("invalid socket address syntax");
    SocketAddress a;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a terminated string, which a view into the text does not provide.
        std::string h(host.substr(1, host.size() - 2));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        if (inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) != 1)
            return fail("invalid socket address syntax");
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(*port);
        a.len = sizeof(sockaddr_in6);
        return a;
    }
    std::string h(host);
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    // inet_pton accepts only the strict dotted-decimal form a.b.c.d.
    if (inet_pton(AF_INET, h.c_str(), &in->sin_addr) != 1)
        return fail("invalid socket address syntax");
    in->sin_family = AF_INET;
    in->sin_port = htons(*port);
    a.len = sizeof(sockaddr_in);
    return a;
}

Result<SocketAddress> resolve_endpoint(std::string_view text) {
    // A failure here is dropped, as a host name is expected to fail the numeric parse. A bad port
    // is caught again below with its own message.
    if (auto numeric = parse_socket_address(text))
        return numeric;
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail("invalid socket address");
    auto port = parse_port(text.substr(colon + 1));
    if (!port)
        return fail("invalid port value");
    std::string host(text.substr(0, colon));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means that the cause is in errno; other codes have their own text.
        if (rc == EAI_SYSTEM)
            return fail_errno();
        return fail(gai_strerror(rc));
    }
    const addrinfo* chosen = nullptr;
    // The first IPv4 entry ends the search, while the first IPv6 entry is kept as a fallback: for
    // v6, v6, v4 the third is chosen.
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            chosen = ai;
            break;
        }
        if (!chosen && ai->ai_family == AF_INET6)
            chosen = ai;
    }
    if (!chosen) {
        freeaddrinfo(res);
        return fail(Error(fmt::format("no addresses resolved for {}", text), kNoAddressesResolved));
    }
    SocketAddress a;
    // Copied before freeaddrinfo, which releases the memory that chosen points into. Both families
    // accepted above fit in the storage.
    std::memcpy(&a.storage, chosen->ai_addr, chosen->ai_addrlen);
    a.len = chosen->ai_addrlen;
    freeaddrinfo(res);
    // No service was given to getaddrinfo, so the port is filled in here, at the offset the family
    // uses.
    if (a.storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(*port);
    else
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(*port);
    return a;
}

Result<UniqueFd> udp_socket_bound_any() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail_errno();
    // Port 0 lets the kernel pick a free port.
    auto any = SocketAddress::ipv4(INADDR_ANY, 0);
    if (::bind(fd.get(), any.raw(), any.len) != 0)
        return fail_errno();
    return fd;
}

// On a datagram socket this sends no packet: it fixes the peer that send_datagram writes to and
// limits reception to that peer.
Status connect_socket(int fd, const SocketAddress& addr) {
    if (::connect(fd, addr.raw(), addr.len) != 0)
        return fail_errno();
    return {};
}

Result<UniqueFd> dup_cloexec(int fd) {
    // The duplicate is created with the close-on-exec flag already set, leaving no gap in which
    // another thread's exec could inherit it. The 0 is the lowest descriptor number allowed.
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0)
        return fail_errno();
    return UniqueFd(d);
}

Status set_recv_timeout(int fd, std::chrono::microseconds timeout) {
    timeval tv{};
    // Split into whole seconds and the remainder: 1500000 µs becomes 1 s and 500000 µs. A zero
    // timeout makes receives wait without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return fail_errno();
    return {};
}

Status send_datagram(int fd, std::span<const std::byte> data) {
    while (true) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // A datagram goes out whole or not at all, so there is no remainder to send.
        if (n >= 0)
            return {};
        if (errno != EINTR)
            return fail_errno();
    }
}

Status send_datagram(int fd, std::string_view data) {
    return send_datagram(fd, std::as_bytes(std::span(data.data(), data.size())));
}

Result<std::size_t> recv_datagram(int fd, std::span<std::byte> buf, int flags) {
    while (true) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), flags);
        // Zero is a success too: an empty datagram. A time-out leaves through the errno path
        // below, where is_timeout can recognise it.
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail_errno();
    }
}

}  // namespace tolvane
