// The broadcaster simulator against a relay played by the test: what it
// answers, what it streams, and how it copes with bad input.
#include <signal.h>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "wav_bytes.hpp"

namespace tolvane::sim::testing {
namespace {

// A tag is the first byte of a datagram, and these four are the ones the simulator sends. The tags
// the test itself sends are written as plain numbers: 1 for REGISTER, 5 for a heartbeat, 7 for
// BYE.
constexpr std::uint8_t kAccept = 2, kReject = 3, kAudio = 4, kPong = 6;

// Lays out a REGISTER as tag, version, a one-byte name length and then the name without a
// terminator, so "studio-a" makes 11 bytes. The length is cast to a byte, so names must stay
// within 255 bytes. The version is a parameter so that a test can speak one the simulator refuses.
Bytes register_bytes(std::string_view name, std::uint8_t version = 2) {
    Bytes b{std::byte{1}, std::byte{version}, static_cast<std::byte>(name.size())};
    auto n = bytes_of(name);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// Heartbeat and BYE share this five-byte form: the tag, then the session with its lowest byte
// first. Session 0xDEADBEEF goes out as EF BE AD DE.
Bytes session_bytes(std::uint8_t tag, std::uint32_t session) {
    Bytes b{std::byte{tag}};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::byte>(session >> (8 * i)));
    return b;
}

struct Accept {
    std::uint32_t session, rate;
    unsigned channels, frames_per_packet;
};

// The fields sit at fixed offsets: tag 0, version 1, session 2, rate 6, channels 10, frames per
// packet 11. The last is two bytes with the low one first, so F0 00 reads as 240; the shift binds
// tighter than the OR, which needs no parentheses.
Accept parse_accept(const Bytes& d) {
    EXPECT_EQ(d.size(), 13u);
    EXPECT_EQ(std::to_integer<int>(d[1]), 2) << "protocol version";
    return {u32_at(d, 2), u32_at(d, 6), std::to_integer<unsigned>(d[10]),
            std::to_integer<unsigned>(d[11]) | std::to_integer<unsigned>(d[12]) << 8};
}

class Broadcaster {
  public:
    // The port is chosen before the process starts because it has to go on the command line.
    // Members are initialised in the order they are declared, so port_ must stay declared ahead of
    // process_.
    explicit Broadcaster(std::vector<std::string> extra = {})
        : port_(free_udp_port()), process_(start(port_, std::move(extra))) {}

    // Static because it runs while the object is still being constructed, so it takes what it
    // needs as arguments. The extra options follow the listen address.
    static Process start(std::uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> args{"broadcast", "--listen", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Process::start(sim_binary(), args);
    }

    // Call this before sending anything: UDP does not hold a datagram for a socket that is not
    // bound yet, so an early REGISTER would be lost.
    bool ready() { return process_.wait_for_err("broadcaster on", 5s); }
    std::uint16_t port() const { return port_; }
    Process& process() { return process_; }

    // Registers `relay` and returns the ACCEPT.
    std::optional<Accept> join(const UdpPeer& relay, std::string_view name) {
        relay.send_to(port_, register_bytes(name));
        // Waits for the tag ACCEPT, since a relay that registers a second time may still have
        // AUDIO of its old session coming in.
        auto reply = relay.recv_tag(kAccept);
        if (!reply)
            return std::nullopt;
        return parse_accept(*reply);
    }

  private:
    std::uint16_t port_;
    Process process_;
};

// `count` AUDIO packets of `session`; checks the sequence numbers run on from
// `first_seq` and collects the frames.
std::vector<std::int16_t> audio_frames(const UdpPeer& relay, std::uint32_t session, int count,
                                       std::uint32_t first_seq, unsigned frames_per_packet) {
    std::vector<std::int16_t> frames;
    for (int i = 0; i < count; ++i) {
        auto d = relay.recv_tag(kAudio);
        if (!d) {
            ADD_FAILURE() << "AUDIO packet " << i << " missing";
            // One missing packet ends the collection, so a dead stream costs a single time-out and
            // a single failure. The caller gets a short vector and must check its size before
            // indexing by frame.
            break;
        }
        EXPECT_EQ(u32_at(*d, 1), session);
        EXPECT_EQ(u32_at(*d, 5), first_seq + static_cast<std::uint32_t>(i));
        // The header takes 9 bytes: tag, four of session, four of sequence number. Each frame adds
        // 4, two channels of 16 bits, so 240 frames make 969 bytes.
        EXPECT_EQ(d->size(), 9 + 4 * frames_per_packet);
        // Samples are collected interleaved, left then right. The bound on at + 1 keeps a packet
        // of odd length from being read past its end.
        for (std::size_t at = 9; at + 1 < d->size(); at += 2)
            frames.push_back(s16_at(*d, at));
    }
    return frames;
}

// Follows one relay through its whole life: register, a second of audio, heartbeat, BYE, and then
// a clean end of the process on SIGINT.
TEST(BroadcastE2e, AcceptsStreamsToneAnswersHeartbeatAndStopsAfterBye) {
    Broadcaster sim;
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer relay;
    auto accept = sim.join(relay, "studio-a");
    ASSERT_TRUE(accept) << sim.process().err();
    EXPECT_EQ(accept->rate, 48000u);
    EXPECT_EQ(accept->channels, 2u);
    EXPECT_EQ(accept->frames_per_packet, 240u);

    // One second of audio, numbered from 0, is a 440 Hz tone on both channels.
    auto frames = audio_frames(relay, accept->session, 200, 0, 240);
    // 200 packets of 240 frames are 48000 frames, one second at the announced rate. This must be
    // an ASSERT, because the loop below reads samples in pairs.
    ASSERT_EQ(frames.size(), 2u * 48000);
    // A sine crosses zero twice in each cycle, so 440 Hz gives 880 crossings in a second. The
    // tolerance of 2 covers where the second begins and ends within a cycle.
    EXPECT_NEAR(zero_crossings(frames), 880, 2);
    for (std::size_t i = 0; i < frames.size(); i += 2)
        ASSERT_EQ(frames[i], frames[i + 1]) << "frame " << i / 2;

    relay.send_to(sim.port(), session_bytes(5, accept->session));
    EXPECT_TRUE(relay.recv_tag(kPong));
    EXPECT_TRUE(sim.process().wait_for_err(
        "relay \"studio-a\" registered from 127.0.0.1:" + std::to_string(relay.port()), 1s));

    relay.send_to(sim.port(), session_bytes(7, accept->session));
    ASSERT_TRUE(sim.process().wait_for_err(
        "relay \"studio-a\" (127.0.0.1:" + std::to_string(relay.port()) + ") said bye", 2s))
        << sim.process().err();
    // The first drain takes up packets that were already queued or on their way when the BYE was
    // handled. Only the second has to find nothing.
    relay.drain(100ms);
    EXPECT_EQ(relay.drain(300ms), 0) << "audio still arriving after BYE";

    sim.process().signal(SIGINT);
    EXPECT_EQ(sim.process().wait(3s), 0);
    EXPECT_NE(sim.process().err().find("shutting down"), std::string::npos);
}

TEST(BroadcastE2e, EachRelayGetsItsOwnSessionAndSequence) {
    // A packet size other than the default 240 shows that the option reaches both the ACCEPT and
    // the packets themselves.
    Broadcaster sim({"--frames-per-packet", "100"});
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer a, b;
    auto accept_a = sim.join(a, "a");
    ASSERT_TRUE(accept_a);
    audio_frames(a, accept_a->session, 20, 0, 100);
    // The second relay joins while the first stream is running, and its numbering must still begin
    // at 0.
    auto accept_b = sim.join(b, "b");
    ASSERT_TRUE(accept_b);
    EXPECT_NE(accept_a->session, accept_b->session);
    EXPECT_EQ(accept_b->frames_per_packet, 100u);
    audio_frames(b, accept_b->session, 20, 0, 100);

    // Registering again starts a new session from sequence number 0.
    auto again = sim.join(a, "a");
    ASSERT_TRUE(again);
    EXPECT_NE(again->session, accept_a->session);
    a.set_timeout(2000ms);
    // Packets of the old session may still be queued ahead of the new ones, so they are passed
    // over until the new session first shows up. The count keeps the loop finite should the old
    // stream never end.
    for (int i = 0; i < 2000; ++i) {
        auto d = a.recv_tag(kAudio);
        ASSERT_TRUE(d);
        if (u32_at(*d, 1) == again->session) {
            EXPECT_EQ(u32_at(*d, 5), 0u);
            break;
        }
    }
    EXPECT_TRUE(sim.process().wait_for_err("relay \"a\" registered again", 1s));
}

// The relay sends nothing after its REGISTER, so only the time-out can end its stream.
TEST(BroadcastE2e, RelayWithoutHeartbeatIsForgottenAfterFiveSeconds) {
    Broadcaster sim;
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer relay;
    auto accept = sim.join(relay, "quiet");
    ASSERT_TRUE(accept);
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        sim.process().wait_for_err("relay \"quiet\" (127.0.0.1:" + std::to_string(relay.port()) +
                                       ") timed out: no heartbeat for 5 s",
                                   8s));
    // The clock here starts after the ACCEPT has arrived, a little later than the simulator's own,
    // so the measured time may fall just short of 5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - registered, 4900ms);
    relay.drain(100ms);
    EXPECT_EQ(relay.drain(300ms), 0) << "audio still arriving after the time-out";
}

// Each datagram sent here has its log line at the same place in the list below. They all come from
// one socket, so the address in the messages is the same throughout.
TEST(BroadcastE2e, BadDatagramsAreLoggedAndServiceGoesOn) {
    Broadcaster sim;
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer rogue;
    const std::string from = "127.0.0.1:" + std::to_string(rogue.port());
    // UDP allows a datagram without any payload, so the simulator has to cope with one that lacks
    // even a tag.
    rogue.send_to(sim.port(), Bytes{});
    rogue.send_to(sim.port(), Bytes{std::byte{0x42}, std::byte{1}});
    rogue.send_to(sim.port(), Bytes{std::byte{1}, std::byte{2}});
    // The length byte announces 30 bytes of name but only one follows.
    rogue.send_to(sim.port(), Bytes{std::byte{1}, std::byte{2}, std::byte{30}, std::byte{'x'}});
    rogue.send_to(sim.port(), session_bytes(5, 0xDEADBEEF));
    rogue.send_to(sim.port(), Bytes{std::byte{7}, std::byte{1}});
    rogue.send_to(sim.port(), register_bytes("old", 1));
    const std::vector<std::string> expected{
        "malformed datagram from " + from + ": empty",
        "malformed datagram from " + from + ": unexpected tag 0x42",
        "malformed datagram from " + from + ": REGISTER of 2 bytes is too short",
        "REGISTER name of 30 bytes runs past the end of the datagram",
        "heartbeat from unknown relay at " + from + " (session deadbeef); ignored",
        "malformed BYE from " + from + ": 2 bytes where 5 were expected",
        "relay \"old\" (" + from + ") speaks protocol version 1; rejected",
    };
    for (const auto& line : expected)
        EXPECT_TRUE(sim.process().wait_for_err(line, 2s)) << line << "\n" << sim.process().err();
    auto reject = rogue.recv_tag(kReject);
    ASSERT_TRUE(reject);
    // The second byte of a REJECT is its code, the one that --reject sets in
    // RejectModeAnswersWithTheCode. A REGISTER of version 1 is answered with code 2.
    EXPECT_EQ(std::to_integer<int>((*reject)[1]), 2);

    UdpPeer relay;
    EXPECT_TRUE(sim.join(relay, "fine"));
    // A wait of 0 ms only asks whether the process has ended, without blocking.
    EXPECT_FALSE(sim.process().wait(0ms)) << "the simulator ended";
}

TEST(BroadcastE2e, RejectModeAnswersWithTheCode) {
    Broadcaster sim({"--reject", "4"});
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer relay;
    relay.send_to(sim.port(), register_bytes("denied"));
    // Takes whatever comes first instead of waiting for a tag, so a stray ACCEPT or AUDIO ahead of
    // the REJECT would fail the test.
    auto reply = relay.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{std::byte{kReject}, std::byte{4}}));
    EXPECT_TRUE(sim.process().wait_for_err("relay \"denied\"", 1s));
    EXPECT_EQ(relay.drain(300ms), 0) << "a rejected relay got datagrams";
}

TEST(BroadcastE2e, WavFileIsStreamedAtItsRateAndLooped) {
    tolvane::testing::TempDir dir;
    std::vector<std::int16_t> samples;
    // A rising left channel and a falling right one make every frame of the file distinct, so
    // swapped channels or a slip by one frame would show.
    for (int i = 0; i < 250; ++i) {
        samples.push_back(static_cast<std::int16_t>(i));
        samples.push_back(static_cast<std::int16_t>(-i));
    }
    const auto bytes = WavBytes().fmt(1, 2, 44100, 16).data(samples).bytes();
    // The string is built with an explicit length because WAV data contains zero bytes.
    dir.write("ramp.wav", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    Broadcaster sim({"--wav", dir.file("ramp.wav").string()});
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer relay;
    auto accept = sim.join(relay, "wav");
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->rate, 44100u);
    // Five packets carry 1200 frames, so the 250-frame file starts over four times. As 250 is not
    // a multiple of 240, the first seam falls inside a packet: frame 250 is the eleventh frame of
    // packet 1 and must be 0 again.
    auto frames = audio_frames(relay, accept->session, 5, 0, 240);
    ASSERT_EQ(frames.size(), 2u * 1200);
    for (std::size_t f = 0; f < 1200; ++f) {
        ASSERT_EQ(frames[2 * f], static_cast<std::int16_t>(f % 250)) << f;
        ASSERT_EQ(frames[2 * f + 1], static_cast<std::int16_t>(-(static_cast<int>(f % 250))));
    }
}

TEST(BroadcastE2e, MarkersEveryIntervalWithTheirSendTimes) {
    Broadcaster sim({"--marker-every", "100"});
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer relay;
    auto accept = sim.join(relay, "marks");
    ASSERT_TRUE(accept);
    // 100 ms are 20 packets of 240 frames: packets 0, 20, 40 start with the marker.
    std::vector<std::uint32_t> marked;
    for (int i = 0; i < 50; ++i) {
        auto d = relay.recv_tag(kAudio);
        ASSERT_TRUE(d);
        // Offsets 9 and 13 are the left samples of the first two frames. Full scale up followed at
        // once by full scale down is how the marker is recognised.
        if (s16_at(*d, 9) == 32767 && s16_at(*d, 13) == -32768)
            marked.push_back(u32_at(*d, 5));
    }
    EXPECT_EQ(marked, (std::vector<std::uint32_t>{0, 20, 40}));
    // Markers count from 0, so number 2 is the third; waiting for it ensures that all three lines
    // are there to be checked. The space after the number keeps "marker 20" from matching.
    ASSERT_TRUE(sim.process().wait_for_out("marker 2 ", 2s)) << sim.process().out();
    expect_marker_lines(sim.process().out(), 3);
}

// Sequence numbers of the AUDIO of `session` until one reaches `last`, each
// with when it arrived; bounded by the receive time-out and a packet count.
struct Arrival {
    std::uint32_t seq;
    std::chrono::steady_clock::time_point at;
};
std::vector<Arrival> arrivals_until(const UdpPeer& relay, std::uint32_t session,
                                    std::uint32_t last) {
    std::vector<Arrival> out;
    // Packets of other sessions use up the count as well. For a last of 199 the loop gives up
    // after 499 packets.
    for (std::uint32_t i = 0; i <= 2 * last + 100; ++i) {
        auto d = relay.recv_tag(kAudio);
        if (!d) {
            ADD_FAILURE() << "audio stopped after " << out.size() << " packets";
            break;
        }
        if (u32_at(*d, 1) != session)
            continue;
        // This is the time the test read the packet, which can be later than when it reached the
        // socket.
        out.push_back({u32_at(*d, 5), std::chrono::steady_clock::now()});
        // Not an equality, because the packet numbered `last` may itself be among the lost ones.
        if (out.back().seq >= last)
            break;
    }
    return out;
}

TEST(BroadcastE2e, SeededLossRepeatsAndKeepsSequenceNumbers) {
    // The same seed loses the same packets; a lost packet still takes its
    // sequence number, so the relay sees a gap where it was.
    auto missing = [](std::vector<std::string> options) {
        // Every call starts a fresh simulator, so the second run begins from the seed again and
        // not from where the first one left off.
        Broadcaster sim(std::move(options));
        EXPECT_TRUE(sim.ready()) << sim.process().err();
        UdpPeer relay;
        auto accept = sim.join(relay, "lossy");
        std::vector<std::uint32_t> gaps;
        if (!accept)
            return gaps;
        std::uint32_t expected = 0;
        for (const auto& a : arrivals_until(relay, accept->session, 199)) {
            // `expected` is one past the highest number seen, so a repeated or reordered packet
            // fails here.
            EXPECT_GE(a.seq, expected);
            // Records every number that was skipped: after 0 and 1 the next expected is 2, so an
            // arriving 4 adds 2 and 3 and moves it on to 5.
            for (; expected < a.seq; ++expected)
                gaps.push_back(expected);
            expected = a.seq + 1;
        }
        EXPECT_TRUE(sim.process().wait_for_err("20% packet loss (seed 3)", 1s))
            << sim.process().err();
        return gaps;
    };
    const auto first = missing({"--loss-percent", "20", "--seed", "3"});
    // 20% of 200: 40 lost, standard deviation about 6.
    EXPECT_GT(first.size(), 15u);
    // Both limits lie about four standard deviations from 40, so an ordinary seed passes while a
    // loss rate that is far off does not.
    EXPECT_LT(first.size(), 65u);
    EXPECT_EQ(missing({"--loss-percent", "20", "--seed", "3"}), first);
}

TEST(BroadcastE2e, StallHoldsThePacketsAndDeliversThemAll) {
    // After 200 ms of sending, 400 ms of nothing, then every packet held: the
    // sequence runs on without a gap.
    Broadcaster sim({"--stall-at-ms", "200", "--stall-ms", "400"});
    ASSERT_TRUE(sim.ready()) << sim.process().err();
    UdpPeer relay;
    auto accept = sim.join(relay, "stalled");
    ASSERT_TRUE(accept);
    // At 5 ms a packet the stall holds back about 80, numbers 40 to 119, so reading up to 150
    // covers all of them and some sent on time afterwards.
    const auto got = arrivals_until(relay, accept->session, 150);
    ASSERT_FALSE(got.empty());
    std::chrono::nanoseconds longest{0};
    std::uint32_t before_longest = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].seq, i) << "a packet was lost or reordered";
        // The widest pause between two arrivals is taken to be the stall, and the number before it
        // tells where the stall began.
        if (i > 0 && got[i].at - got[i - 1].at > longest) {
            longest = got[i].at - got[i - 1].at;
            before_longest = got[i - 1].seq;
        }
    }
    // Nothing leaves during the stall (it cannot end early); it starts 40
    // packets into the stream, give or take the few a late receive blurs.
    EXPECT_GE(longest, 300ms);
    EXPECT_GE(before_longest, 30u);
    // Packets 0 to 39 fill the first 200 ms, so 39 is the last one expected before the pause.
    EXPECT_LE(before_longest, 40u);
    EXPECT_TRUE(sim.process().wait_for_err("a 400 ms stall after 200 ms", 1s));
}

TEST(BroadcastE2e, StartupErrorsAndUsage) {
    tolvane::testing::TempDir dir;
    // Format 3 with 32 bits is IEEE float, a valid WAV file that the simulator does not play.
    const auto flt = WavBytes().fmt(3, 2, 48000, 32).data({1, 2}).bytes();
    dir.write("float.wav", std::string(reinterpret_cast<const char*>(flt.data()), flt.size()));

    auto bad_wav =
        Process::run(sim_binary(), {"broadcast", "--wav", dir.file("float.wav").string()});
    EXPECT_EQ(bad_wav.status(), 1);
    EXPECT_NE(bad_wav.err().find("Error: reading WAV file " + dir.file("float.wav").string()),
              std::string::npos)
        << bad_wav.err();
    EXPECT_NE(bad_wav.err().find("IEEE float"), std::string::npos);

    // A tone must stay below half the sample rate, which is 24000 Hz at 48000. This is status 1,
    // whereas the malformed command lines below give 2.
    auto mismatch = Process::run(sim_binary(), {"broadcast", "--tone", "30000"});
    EXPECT_EQ(mismatch.status(), 1);
    EXPECT_NE(mismatch.err().find("below 24000 Hz"), std::string::npos) << mismatch.err();

    for (const std::vector<std::string>& usage : {std::vector<std::string>{},
                                                  {"broadcast", "--tone", "440", "--wav", "x.wav"},
                                                  {"broadcast", "--frames-per-packet", "600"},
                                                  {"listen"}}) {
        auto p = Process::run(sim_binary(), usage);
        EXPECT_EQ(p.status(), 2) << p.err();
    }

    // The port is taken: a clear error, exit status 1.
    UdpPeer holder;
    auto busy = Process::run(
        sim_binary(), {"broadcast", "--listen", "127.0.0.1:" + std::to_string(holder.port())});
    EXPECT_EQ(busy.status(), 1);
    EXPECT_NE(busy.err().find("binding 127.0.0.1:" + std::to_string(holder.port())),
              std::string::npos)
        << busy.err();
}

}  // namespace
}  // namespace tolvane::sim::testing
