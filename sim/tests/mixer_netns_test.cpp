// The mixer simulator against a relay played by the test, inside a private
// network namespace (the binary runs through in_netns.sh): welcome and pong,
// the multicast audio of every bus, and commands typed on its standard input.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim_test_support.hpp"

namespace tolvane::sim::testing {
namespace {

// The mixer's arguments repeat this number as text, here and in the tests that build their own
// list, so change them together.
constexpr std::uint16_t kControlPort = 19997;
// Also the port the mixer falls back to when only an address is given, which
// GroupGivenInTheRelaysShapes relies on.
constexpr std::uint16_t kGroupPort = 5006;

// A socket bound to a group and port (239.0.0.1 and the port the mixer sends
// to unless told otherwise), having joined the group: it hears that group alone.
class MulticastListener {
  public:
    explicit MulticastListener(const char* group = "239.0.0.1", std::uint16_t port = kGroupPort)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, group, &a.sin_addr);
        // Binding to the group's address instead of INADDR_ANY is what keeps out datagrams sent to
        // other groups on the same port.
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ip_mreq m{};
        m.imr_multiaddr = a.sin_addr;
        // With no interface named, the kernel picks one by its routes, so the namespace needs a
        // route that covers the group.
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        // A blocked read gives up after two seconds, so a silent mixer fails the test instead of
        // hanging it.
        timeval tv{2, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    std::optional<Bytes> recv() const { return recv_datagram(fd_.get()); }

  private:
    UniqueFd fd_;
};

// Multicast must never leave the machine: these tests run only in the
// namespace that in_netns.sh makes (CTest runs them so).
class MixerNetns : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no mixer is started outside
    // the namespace.
    void SetUp() override {
        ASSERT_TRUE(tolvane::testing::network_is_private())
            << "run this binary through relay/tests/support/in_netns.sh";
    }
};

// Since --group is already in this list, the tests that give the group in another form build their
// own.
std::vector<std::string> mixer_args(std::vector<std::string> extra) {
    std::vector<std::string> args{"mixer", "--control", "127.0.0.1:19997", "--group",
                                  "239.0.0.1:5006"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A missing reply becomes text that no JSON message equals, so a timeout shows as a plain mismatch
// and nothing empty is dereferenced.
std::string text_of(const std::optional<Bytes>& d) {
    if (!d)
        return "<nothing>";
    return std::string(reinterpret_cast<const char*>(d->data()), d->size());
}

TEST_F(MixerNetns, WelcomesRelaysAnswersHeartbeatsAndSendsEveryBus) {
    MulticastListener group;
    SimWithStdin mixer(
        mixer_args({"--bus", "cue=tone:1000", "--bus", "monitor=silence", "--delay-ms", "120"}));
    Process& sim = mixer.process();
    // UDP keeps nothing for a port that nobody has bound yet, so the mixer has to be up before the
    // relay registers.
    ASSERT_TRUE(sim.wait_for_err("commands on standard input", 5s)) << sim.err();

    UdpPeer relay;
    relay.send_to(kControlPort, R"({"op":"register_relay","name":"studio-a"})");
    // The relay is put on cue, the first bus on the command line, and gets the --delay-ms value as
    // its delay.
    EXPECT_EQ(text_of(relay.recv()), R"({"op":"welcome","bus":"cue","delay_ms":120.0})");
    relay.send_to(kControlPort, R"({"op":"relay_heartbeat","name":"studio-a"})");
    EXPECT_EQ(text_of(relay.recv()), R"({"op":"pong"})");

    // Half a second of each bus: code 3 a 1000 Hz tone, code 2 silence, each
    // bus numbered without gaps.
    std::map<int, std::vector<std::int16_t>> frames;
    std::map<int, std::uint32_t> next_seq;
    // Half a second is 24000 stereo frames, or 48000 samples: 100 packets for each bus. The
    // lookups create both entries empty, so the loop also waits for a bus not heard yet.
    while (frames[3].size() < 2u * 24000 || frames[2].size() < 2u * 24000) {
        auto d = group.recv();
        ASSERT_TRUE(d) << "multicast audio stopped";
        ASSERT_EQ(std::to_integer<int>((*d)[0]), 8);
        // Six header bytes and 240 frames of 4 bytes make 966. Byte 1 is the bus code, the
        // sequence number starts at byte 2 and the samples at byte 6.
        ASSERT_EQ(d->size(), 6u + 4 * 240);
        const int bus = std::to_integer<int>((*d)[1]);
        ASSERT_TRUE(bus == 2 || bus == 3) << bus;
        const std::uint32_t seq = u32_at(*d, 2);
        // The first packet of a bus only sets the starting point; from then on each number must be
        // one above the last.
        if (next_seq.contains(bus)) {
            EXPECT_EQ(seq, next_seq[bus]) << "bus " << bus;
        }
        next_seq[bus] = seq + 1;
        for (std::size_t at = 6; at < d->size(); at += 2)
            frames[bus].push_back(s16_at(*d, at));
    }
    // One bus may have run on while the loop waited for the other, so cut it to exactly half a
    // second: 500 periods with two crossings each give 1000.
    frames[3].resize(2 * 24000);
    EXPECT_NEAR(zero_crossings(frames[3]), 1000, 2);
    for (auto s : frames[2])
        ASSERT_EQ(s, 0);

    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(3s), 0);
}

TEST_F(MixerNetns, MarkersGoIntoEveryBusWithTheirSendTimes) {
    // The listener has to join before the mixer starts, because packet 0 of each bus carries a
    // marker and is expected below.
    MulticastListener group;
    SimWithStdin mixer(mixer_args(
        {"--bus", "cue=tone:1000", "--bus", "monitor=silence", "--marker-every", "100"}));
    Process& sim = mixer.process();
    // 100 ms are 20 packets of 240 frames: packets 0, 20, 40 of each bus
    // start with the marker, and no other packet does.
    std::map<int, std::vector<std::uint32_t>> marked;
    std::map<int, std::uint32_t> last_seq;
    // Stopping a little after 45 takes in the marker at packet 40 and normally ends well before
    // the next one, due at packet 60.
    while (last_seq[2] < 45 || last_seq[3] < 45) {
        auto d = group.recv();
        ASSERT_TRUE(d) << "multicast audio stopped";
        const int bus = std::to_integer<int>((*d)[1]);
        last_seq[bus] = u32_at(*d, 2);
        // Offsets 6 and 8 are the left and right samples of the first frame, and 10 is the left
        // sample of the second.
        if (s16_at(*d, 6) == 32767 && s16_at(*d, 8) == 32767 && s16_at(*d, 10) == -32768)
            marked[bus].push_back(last_seq[bus]);
    }
    const std::vector<std::uint32_t> expected{0, 20, 40};
    EXPECT_EQ(marked[2], expected);
    EXPECT_EQ(marked[3], expected);

    // Markers count from 0, so number 2 is the third. The lines come through a pipe apart from the
    // audio, so they may arrive later than the packets.
    ASSERT_TRUE(sim.wait_for_out("marker 2 ", 2s)) << sim.out();
    expect_marker_lines(sim.out(), 3);
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(3s), 0);
}

TEST_F(MixerNetns, LossTakesTheSamePacketPeriodsFromEveryBus) {
    MulticastListener group;
    // The fixed seed makes the same periods go missing on each run, so the limits below do not
    // hang on chance.
    SimWithStdin mixer(mixer_args({"--bus", "cue=silence", "--bus", "monitor=silence",
                                   "--loss-percent", "25", "--seed", "5"}));
    Process& sim = mixer.process();
    // The sequence numbers heard of each bus among its first 100.
    std::map<int, std::vector<bool>> heard{{2, std::vector<bool>(100)},
                                           {3, std::vector<bool>(100)}};
    // Two buses have at most 200 packets numbered below 100, so 400 is only a backstop; the loop
    // normally ends at the first higher number.
    for (int i = 0; i < 400; ++i) {
        auto d = group.recv();
        ASSERT_TRUE(d) << "multicast audio stopped\n" << sim.err();
        const std::uint32_t seq = u32_at(*d, 2);
        if (seq >= 100)
            break;
        heard[std::to_integer<int>((*d)[1])][seq] = true;
    }
    EXPECT_EQ(heard[2], heard[3]);
    // About 25 of 100 should be missing. The limits, 6 to 49, are wide and only rule out next to
    // no loss or far too much.
    const auto lost = std::count(heard[2].begin(), heard[2].end(), false);
    EXPECT_GT(lost, 5);
    EXPECT_LT(lost, 50);
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(3s), 0);
}

TEST_F(MixerNetns, TypedCommandsReachTheNamedRelay) {
    SimWithStdin mixer(mixer_args({"--bus", "main=silence", "--bus", "cue=silence"}));
    Process& sim = mixer.process();
    ASSERT_TRUE(sim.wait_for_err("commands on standard input", 5s)) << sim.err();

    UdpPeer relay;
    relay.send_to(kControlPort, R"({"op":"register_relay","name":"studio a"})");
    EXPECT_EQ(text_of(relay.recv()), R"({"op":"welcome","bus":"main","delay_ms":0.0})");

    // Commands go to the address the relay registered from, so the socket that got the welcome
    // hears them.
    mixer.type("delay studio a 35.5");
    EXPECT_EQ(text_of(relay.recv()),
              R"({"op":"set_session_delay","name":"studio a","delay_ms":35.5})");
    mixer.type("assign studio a cue");
    EXPECT_EQ(text_of(relay.recv()),
              R"({"op":"set_relay_assignment","name":"studio a","feed":"cue"})");

    // Mistakes are logged; nothing reaches the relay.
    mixer.type("delay nobody 5");
    mixer.type("delay studio a soon");
    mixer.type("mute everything");
    // Unlike the three lines before it, this one is still passed on: the mixer logs that it does
    // not send the bus, and the relay gets the assignment anyway.
    mixer.type("assign studio a drums");
    EXPECT_TRUE(
        sim.wait_for_err("no relay named \"nobody\" is registered (known: \"studio a\")", 2s))
        << sim.err();
    EXPECT_TRUE(sim.wait_for_err("\"soon\" is not a delay in milliseconds", 2s));
    EXPECT_TRUE(sim.wait_for_err("unknown command \"mute everything\"", 2s));
    EXPECT_TRUE(sim.wait_for_err("bus \"drums\" is not sent by this mixer", 2s));
    // As this is the next datagram to arrive, the three mistaken commands typed before it sent the
    // relay nothing.
    EXPECT_EQ(text_of(relay.recv()),
              R"({"op":"set_relay_assignment","name":"studio a","feed":"drums"})");

    // The list goes to standard output, not to the log, and a tab sets the address apart from a
    // name that may hold blanks.
    mixer.type("relays");
    EXPECT_TRUE(sim.wait_for_out("studio a\t127.0.0.1:" + std::to_string(relay.port()), 2s))
        << sim.out();

    // After its bye the relay is unknown.
    relay.send_to(kControlPort, R"({"op":"relay_bye","name":"studio a"})");
    // The bye and the typed line reach the mixer by different routes. Without this wait the delay
    // command could be handled first, while the relay is still registered.
    EXPECT_TRUE(sim.wait_for_err(
        "relay \"studio a\" (127.0.0.1:" + std::to_string(relay.port()) + ") said bye", 2s));
    mixer.type("delay studio a 10");
    EXPECT_TRUE(sim.wait_for_err("no relay named \"studio a\" is registered (known: none)", 2s));
    // Silence is the expected result, so the wait is short; the log line above shows that the
    // command has already been handled.
    relay.set_timeout(300ms);
    EXPECT_FALSE(relay.recv());

    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(3s), 0);
}

TEST_F(MixerNetns, BadControlMessagesAndCommandsAreLoggedAndServiceGoesOn) {
    SimWithStdin mixer(mixer_args({}));
    Process& sim = mixer.process();
    ASSERT_TRUE(sim.wait_for_err("commands on standard input", 5s)) << sim.err();
    UdpPeer rogue;
    rogue.send_to(kControlPort, "hello");
    // Well-formed JSON, but a welcome goes from mixer to relay, so as an incoming op it is
    // unknown.
    rogue.send_to(kControlPort, R"({"op":"welcome","bus":"cue","delay_ms":1})");
    rogue.send_to(kControlPort, R"({"op":"register_relay"})");
    rogue.send_to(kControlPort, R"({"op":"relay_bye","name":"ghost"})");
    // Numbers beyond a double once ended the process with an exception.
    rogue.send_to(kControlPort, "1e400");
    // The registration is complete apart from an unrelated nested number, yet that number makes
    // parsing of the whole message fail.
    rogue.send_to(kControlPort, R"({"op":"register_relay","name":"big","x":[-1e999]})");
    rogue.send_to(kControlPort, Bytes{std::byte{0}, std::byte{0xff}, std::byte{'{'}});
    mixer.type("delay nobody 1e400");
    mixer.type("assign \x01\x02 cue");
    // The explicit length carries the text past its zero byte: 7 characters, the zero and 3 more
    // make 11. Without it the string would end at "delay a".
    mixer.type(std::string("delay a\0b 5", 11));
    for (const char* line :
         {"bad control message from 127.0.0.1", "not JSON", "unknown op \"welcome\"",
          "register_relay without a \"name\" string", "bye from unknown relay \"ghost\"",
          "number overflow parsing '1e400'", "number overflow parsing '-1e999'",
          "\"1e400\" is not a delay in milliseconds", "no relay named \"??\" is registered",
          "no relay named \"a?b\" is registered"})
        EXPECT_TRUE(sim.wait_for_err(line, 2s)) << line << "\n" << sim.err();
    // A wait of zero only polls: no status means that the process is still running.
    EXPECT_FALSE(sim.wait(0ms)) << "the simulator ended\n" << sim.err();
    // Still serving: the default bus is "main".
    rogue.send_to(kControlPort, R"({"op":"register_relay","name":"late"})");
    EXPECT_EQ(text_of(rogue.recv()), R"({"op":"welcome","bus":"main","delay_ms":0.0})");
}

TEST_F(MixerNetns, GroupGivenInTheRelaysShapes) {
    struct Case {
        std::vector<std::string> args;
        const char* group;
        std::uint16_t port;
    };
    const Case cases[] = {
        {{"--group-addr", "239.0.0.2", "--group-port", "5008"}, "239.0.0.2", 5008},
        {{"--group-port", "5009"}, "239.0.0.1", 5009},
        {{"--group-addr", "239.0.0.3"}, "239.0.0.3", kGroupPort},
    };
    for (const auto& c : cases) {
        MulticastListener group(c.group, c.port);
        std::vector<std::string> args{"mixer", "--control", "127.0.0.1:19997"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto sim = Process::start(sim_binary(), args);
        const std::string endpoint = std::string(c.group) + ":" + std::to_string(c.port);
        EXPECT_TRUE(sim.wait_for_err("multicast to " + endpoint, 5s)) << sim.err();
        auto d = group.recv();
        ASSERT_TRUE(d) << endpoint << " heard nothing\n" << sim.err();
        EXPECT_EQ(std::to_integer<int>((*d)[0]), 8);
        sim.signal(SIGINT);
        // The mixer must have ended before the next pass starts another one on the same control
        // port.
        EXPECT_EQ(sim.wait(3s), 0);
    }
}

TEST_F(MixerNetns, StartupErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // An address given alone is joined with the default port before the check, hence the 5006 in
    // the second message. The last case shows that --multicast-if takes an address, not an
    // interface name.
    const Case cases[] = {
        {{"--group", "127.0.0.1:5006"}, "group \"127.0.0.1:5006\" is not an IPv4 multicast"},
        {{"--group-addr", "192.0.2.1"}, "group \"192.0.2.1:5006\" is not an IPv4 multicast"},
        {{"--bus", "cue"}, "invalid bus \"cue\": expected NAME=SOURCE"},
        {{"--bus", "cue=tone:1", "--bus", "cue=silence"}, "bus \"cue\" is configured twice"},
        {{"--bus", "cue=wav:/nonexistent.wav"}, "reading WAV file /nonexistent.wav"},
        {{"--multicast-if", "eth0"}, "is not an IPv4 address"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"mixer", "--control", "127.0.0.1:19997"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto p = Process::run(sim_binary(), args);
        // Failures while starting up end with status 1; the raw sender's tests expect 2 for
        // mistakes in the options themselves.
        EXPECT_EQ(p.status(), 1) << c.error;
        EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
    }
}

}  // namespace
}  // namespace tolvane::sim::testing
