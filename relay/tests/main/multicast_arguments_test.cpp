/*
 * Calls the argument parsers and the session judgement directly, without starting a relay.
 * Failures are checked by their joined text, in which the outer message and its cause are
 * separated by a colon, so both the wording and the order of the chain are fixed here. The
 * judgement takes its times as arguments, so the limits can be tested to the millisecond without
 * waiting.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

#include "main/multicast_arguments.hpp"
#include "main/multicast_watch.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(ResolveControlServer, TakesNumericAddressesAndNamesTheTextOnFailure) {
    const auto stop = StopSignal::create().value();
    auto numeric = resolve_control_server("127.0.0.1:19997", *stop);
    ASSERT_TRUE(numeric) << numeric.error().joined();
    EXPECT_EQ(numeric->to_string(), "127.0.0.1:19997");

    auto local = resolve_control_server("localhost:19997", *stop);
    ASSERT_TRUE(local) << local.error().joined();
    EXPECT_TRUE(local->is_ipv4()) << "the first IPv4 address wins";

    // Among these are a missing port, one just above the maximum of 65535, and a colon with
    // nothing after it.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", ""}) {
        auto r = resolve_control_server(bad, *stop);
        ASSERT_FALSE(r) << bad;
        // message() gives the outer text alone; the cause is the second entry of the chain.
        EXPECT_EQ(r.error().message(), std::string("invalid control server: ") + bad);
        EXPECT_EQ(r.error().chain().size(), 2u) << r.error().joined();
    }
}

TEST(ResolveControlServer, AStopEndsALookUpButNotANumericAddress) {
    const auto stop = StopSignal::create().value();
    // Raised before the call, so the look-up of a name has to give up, while a numeric address
    // needs no look-up and still succeeds.
    stop->raise();
    auto named = resolve_control_server("localhost:19997", *stop);
    ASSERT_FALSE(named);
    EXPECT_TRUE(is_stop_request(named.error()));
    EXPECT_EQ(named.error().joined(), "stop requested while resolving localhost:19997");
    EXPECT_TRUE(resolve_control_server("127.0.0.1:19997", *stop));
}

TEST(ParseGroupAddress, AcceptsDottedIpv4MulticastAddressesOnly) {
    // The last two are the ends of the IPv4 multicast range.
    for (const char* text : {"239.0.0.1", "224.0.0.0", "239.255.255.255"}) {
        auto g = parse_group_address(text);
        ASSERT_TRUE(g) << text;
        char back[INET_ADDRSTRLEN];
        // inet_ntop expects network byte order, so getting the same text back also proves the byte
        // order of the result.
        inet_ntop(AF_INET, &*g, back, sizeof back);
        EXPECT_STREQ(back, text);
    }
    for (const char* text : {"239.0.0.256", "239.0.0.1.5", "239.0.0", "239.000.0.1", " 239.0.0.1",
                             "not-an-address", "", "0239.0.0.1.0000", "::1"}) {
        auto g = parse_group_address(text);
        ASSERT_FALSE(g) << text;
        EXPECT_EQ(g.error().joined(),
                  std::string("invalid group address: ") + text + ": invalid IPv4 address syntax");
    }
    // No attempt could join these: the command ends before the first.
    for (const char* text :
         {"192.0.2.1", "127.0.0.2", "223.255.255.255", "240.0.0.1", "255.255.255.255"}) {
        auto g = parse_group_address(text);
        ASSERT_FALSE(g) << text;
        EXPECT_EQ(g.error().joined(), std::string("invalid group address: ") + text + ": " + text +
                                          " is not a multicast address");
    }
}

TEST(PeerAddressChecks, RefuseWhatNoAttemptCouldReach) {
    EXPECT_TRUE(check_peer_address(SocketAddress::ipv4(INADDR_LOOPBACK, 5005)));
    // Parsing accepts IPv6; it is the peer check that refuses it, so a caller needs both steps.
    auto v6 = parse_socket_address("[::1]:5005");
    ASSERT_TRUE(v6);
    EXPECT_EQ(check_peer_address(*v6).error().joined(), "IPv6 addresses are not supported");
    EXPECT_EQ(check_peer_address(SocketAddress::ipv4(INADDR_LOOPBACK, 0)).error().joined(),
              "port 0 cannot be reached");
    EXPECT_EQ(parse_source_address("10.1.2").error().joined(),
              "invalid source address: 10.1.2: invalid IPv4 address syntax");
    // A source is an ordinary sender, so a unicast address passes here although
    // parse_group_address would refuse it.
    EXPECT_TRUE(parse_source_address("192.0.2.3"));
}

TEST(JudgeMulticastSession, AudioAndControlSilence) {
    struct Case {
        std::uint8_t bus;
        std::uint64_t now_ms;
        std::uint64_t last_packet_ms;
        std::chrono::milliseconds since_control;
        bool no_audio;
        bool no_control;
    };
    // Both limits are exclusive: audio is missing after more than 3000 ms, and only with a bus
    // other than 0; control after more than 15 s on whichever bus. In the last row 7,000 minus
    // 10,001 would wrap to a huge unsigned number, so a plain subtraction would report missing
    // audio.
    const Case cases[] = {
        {3, 10'000, 7'000, 1s, false, false},  // 3000 ms: not yet
        {3, 10'001, 7'000, 1s, true, false},   // 3001 ms
        {1, 10'000, 0, 1s, true, false},
        {0, 10'001, 7'000, 1s, false, false},  // bus off: no audio expected
        {0, 99'000, 0, 15s, false, false},     // exactly 15 s: not yet
        {0, 99'000, 0, 15001ms, false, true},
        {2, 10'001, 7'000, 16s, true, true},
        {3, 7'000, 10'001, 1s, false, false},  // the wall clock stepped back
    };
    for (const auto& c : cases) {
        const auto v = judge_multicast_session(c.bus, c.now_ms, c.last_packet_ms, c.since_control);
        // The bus is cast to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(v.no_audio, c.no_audio) << int(c.bus) << " " << c.now_ms;
        EXPECT_EQ(v.no_control, c.no_control) << int(c.bus) << " " << c.now_ms;
        EXPECT_EQ(v.stale(), c.no_audio || c.no_control);
    }
}

}  // namespace
}  // namespace tolvane
