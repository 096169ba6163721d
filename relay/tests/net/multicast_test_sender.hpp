/*
 * Lets tests send real multicast without reaching a network outside the test's own. The macro goes
 * at the top of a test body: its failure returns from the function it stands in, which must
 * therefore return void. The sender asks network_is_private() again by itself, so a test that
 * lacks the macro still sends nothing.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/socket.hpp"
#include "core/unique_fd.hpp"
#include "support/private_network.hpp"

namespace tolvane::testing {

// Multicast tests start with this: outside a private namespace they stop
// before touching the network.
#define TOLVANE_REQUIRE_PRIVATE_NETWORK()                                                  \
    do {                                                                                   \
        if (!::tolvane::testing::network_is_private())                                     \
            GTEST_FAIL() << "multicast tests run only inside a private network namespace " \
                            "(relay/tests/support/in_netns.sh)";                           \
    } while (0)

// The mixer's audio side: sends to a group through loopback only
// (IP_MULTICAST_IF 127.0.0.1, TTL 1).
class MulticastTestSender {
  public:
    MulticastTestSender(const std::string& group, std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        in_addr g{};
        EXPECT_EQ(inet_pton(AF_INET, group.c_str(), &g), 1);
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char ttl = 1;
        const unsigned char loop = 1;
        EXPECT_EQ(::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback),
                  0);
        EXPECT_EQ(::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
        // Loopback of multicast must be on for receivers on this same host to get the datagrams.
        EXPECT_EQ(::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
        // inet_pton() writes network byte order, while SocketAddress::ipv4() takes host order,
        // hence the ntohl().
        target_ = SocketAddress::ipv4(ntohl(g.s_addr), port);
        // Checked once and kept. A failed EXPECT_TRUE does not stop the test, so send() has to
        // look at the flag too.
        private_ = network_is_private();
        EXPECT_TRUE(private_) << "refusing to send multicast outside a private namespace";
    }

    void send(std::span<const std::byte> datagram) {
        if (!private_)
            return;
        ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, target_.raw(), target_.len);
    }

  private:
    UniqueFd fd_;
    SocketAddress target_;
    bool private_ = false;
};

}  // namespace tolvane::testing
