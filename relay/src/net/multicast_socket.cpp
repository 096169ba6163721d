#include "net/multicast_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include "core/socket.hpp"

namespace tolvane::net {

namespace {

Result<UniqueFd> open_socket(in_addr group, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail_errno("creating multicast socket");
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail_errno("SO_REUSEADDR on multicast socket");
    const auto local = SocketAddress::ipv4(INADDR_ANY, port);
    if (::bind(fd.get(), local.raw(), local.len) != 0)
        return fail_errno("binding multicast socket");
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail_errno("joining multicast group");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail_errno("set non-blocking");
    return fd;
}

}  // namespace

Result<UniqueFd> open_multicast_socket(in_addr group, std::uint16_t port) {
    auto fd = open_socket(group, port);
    if (!fd)
        return fail(std::move(fd.error()).context("joining multicast group"));
    return fd;
}

}  // namespace tolvane::net
