/*
 * Opens the UDP socket that receives one multicast group and, as a separate step, installs a
 * kernel filter that picks out one bus. Opening runs in order: create, allow address sharing,
 * enlarge the buffer, bind, join, switch to non-blocking. Apart from the buffer request, a failed
 * step abandons the socket, which its UniqueFd closes on the early return. The filter holds its
 * bus as a constant, so a change of bus needs another `set_bus_filter` call.
 */
#include "net/multicast_socket.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/socket.hpp"
#include "net/mc_audio.hpp"

namespace tolvane::net {

namespace {

// Asks for kMulticastRcvBuf; the kernel caps it at net.core.rmem_max, which
// only shows in what it grants.
void raise_receive_buffer(int fd) {
    const int want = kMulticastRcvBuf;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
        // Not fatal: the socket keeps the buffer it already has.
        log::debug(log::kNet, "SO_RCVBUF on multicast socket: {}",
                   Error::from_errno(errno).message());
        return;
    }
    int granted = 0;
    socklen_t len = sizeof granted;
    // Linux doubles the requested size for its own bookkeeping, so an uncapped request for 1048576
    // reads back as 2097152.
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0)
        log::debug(log::kNet, "multicast receive buffer: {} bytes", granted);
}

// With a source, the membership covers that sender's datagrams alone. `group` and `source` are
// already in network byte order and are copied as they stand.
Status join(int fd, in_addr group, std::optional<in_addr> source) {
    if (source) {
        ip_mreq_source membership{};
        membership.imr_multiaddr = group;
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        membership.imr_sourceaddr = *source;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &membership,
                         sizeof membership) != 0)
            return fail_errno("joining multicast group");
        return {};
    }
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail_errno("joining multicast group");
    return {};
}

Result<UniqueFd> open_socket(in_addr group, std::uint16_t port, std::optional<in_addr> source) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail_errno("creating multicast socket");
    const int on = 1;
    // Has to precede the bind, which would otherwise fail while another socket holds the same
    // address and port.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail_errno("SO_REUSEADDR on multicast socket");
    raise_receive_buffer(fd.get());
    const auto local = SocketAddress::ipv4(ntohl(group.s_addr), port);
    if (::bind(fd.get(), local.raw(), local.len) != 0)
        return fail_errno("binding multicast socket");
    if (auto st = join(fd.get(), group, source); !st)
        return fail(std::move(st.error()));
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail_errno("set non-blocking");
    return fd;
}

}  // namespace

Result<UniqueFd> open_multicast_socket(in_addr group, std::uint16_t port,
                                       std::optional<in_addr> source) {
    auto fd = open_socket(group, port, source);
    if (!fd)
        return fail(std::move(fd.error()).context("joining multicast group"));
    return fd;
}

Status set_bus_filter(int fd, std::uint8_t bus) {
    // The filter sees the datagram from its UDP header on: the MC_AUDIO tag
    // is byte 8, the bus byte 9.
    constexpr std::uint32_t kUdpHeader = 8;
    constexpr std::uint32_t kAll = 0xFFFFFFFF;
    // Jump offsets count from the next instruction. Lengths under 14 (8 + 6) and tags other than 8
    // jump to "keep"; only a wrong bus jumps to "drop". With `bus` 3, a datagram for bus 4 is
    // dropped and a 5-byte one is kept. The length test guards the byte loads: a load past the end
    // would itself drop the datagram.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUdpHeader + kMcAudioHeaderLen, 0, 4),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kUdpHeader),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::to_integer<std::uint32_t>(kMcAudioTag), 0, 2),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kUdpHeader + 1),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, bus, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kAll),  // keep
        BPF_STMT(BPF_RET | BPF_K, 0),     // drop
    };
    // The kernel copies the program during the call, so the array can live on the stack.
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        return fail_errno("setting the bus filter");
    return {};
}

}  // namespace tolvane::net
