// `connect` end to end against odd and hostile input: the real binary, a
// fake broadcaster on 127.0.0.1 and the recording test sink.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 0x0BADCAFE;

void put_le(std::vector<std::byte>& d, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        d.push_back(static_cast<std::byte>(v >> (8 * i)));
}

std::vector<std::byte> accept_datagram(std::uint32_t rate, std::uint8_t channels,
                                       std::uint16_t frames_per_packet) {
    std::vector<std::byte> d{std::byte{0x02}, std::byte{2}};
    put_le(d, kSession, 4);
    put_le(d, rate, 4);
    put_le(d, channels, 1);
    put_le(d, frames_per_packet, 2);
    return d;
}

// Frame n of the stream: left (n mod 30000) + 1, never 0, so the sink's
// silence can be told apart; right carries the packet's sequence number.
std::vector<std::byte> audio_datagram(std::uint32_t seq, std::uint64_t first_frame,
                                      std::size_t frames) {
    std::vector<std::byte> d{std::byte{0x04}};
    put_le(d, kSession, 4);
    put_le(d, seq, 4);
    for (std::size_t f = 0; f < frames; ++f) {
        put_le(d, static_cast<std::uint16_t>((first_frame + f) % 30000 + 1), 2);
        put_le(d, static_cast<std::uint16_t>(seq % 30000), 2);
    }
    return d;
}

struct Played {
    std::int16_t left, right;
};

// The frames the sink played that carry audio (not silence), as the 16-bit
// values sent.
std::vector<Played> played(const AlsaTestConfig& sink) {
    std::vector<Played> out;
    auto rec = read_recording(sink.recording_path("default"));
    if (!rec)
        return out;
    for (std::size_t i = 0; i + 1 < rec->f32.size(); i += rec->channels) {
        const auto l = static_cast<std::int16_t>(rec->f32[i] * 32768.0f);
        const auto r = static_cast<std::int16_t>(rec->f32[i + 1] * 32768.0f);
        if (l != 0)
            out.push_back({l, r});
    }
    return out;
}

// A relay under test with its own sink and fake broadcaster.
struct Rig {
    explicit Rig(std::vector<std::string> extra_args, SinkDevice device = {})
        : sink({[&] {
              device.name = "default";
              device.description = "Test sink";
              device.formats = {"FLOAT_LE"};
              return device;
          }()}) {
        std::vector<std::string> args = {"connect", "--server",
                                         "127.0.0.1:" + std::to_string(server.port()), "--name",
                                         "hostile"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        auto env = sink.env();
        env["TOLVANE_LOG"] = std::nullopt;
        relay.emplace(Process::start(relay_binary(), args, env));
    }

    // Waits for the next REGISTER (other datagrams are skipped).
    bool next_register(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto d = server.receive(10ms);
            if (d && !d->bytes.empty() && d->bytes[0] == std::byte{0x01}) {
                ++registers;
                return true;
            }
        }
        return false;
    }

    UdpTestPeer server;
    AlsaTestConfig sink;
    std::optional<Process> relay;
    int registers = 0;
};

// Sends packets of `frames` frames paced at `rate`, after a cushion of
// `cushion` packets sent at once, numbering them from `first_seq`.
class Pacer {
  public:
    Pacer(std::uint32_t rate, std::size_t frames, std::size_t cushion)
        : rate_(rate), frames_(frames), cushion_(cushion), start_(Clock::now()) {}

    // Packets due by now, counting the cushion.
    std::size_t due() const {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        return cushion_ + static_cast<std::size_t>(us) * rate_ / 1'000'000 / frames_;
    }

  private:
    std::uint32_t rate_;
    std::size_t frames_;
    std::size_t cushion_;
    Clock::time_point start_;
};

// One datagram far ahead in the numbering must not mute the stream.
// After 50 rejected datagrams in order the relay takes the newest as its count
// and plays on, in the same session.
TEST(HostileInputE2e, AStrayNumberFarAheadMutesOnlyFiftyPackets) {
    Rig rig({"--buffer-ms", "100"});
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(8000, 2, 80));
    ASSERT_TRUE(rig.relay->wait_for_err("accepted: session=0x0badcafe", 2s)) << rig.relay->err();

    constexpr std::uint32_t kPackets = 200;
    constexpr std::uint32_t kStrayAfter = 40;
    Pacer pacer(8000, 80, 5);
    std::uint32_t seq = 1;
    while (seq <= kPackets) {
        for (; seq <= kPackets && seq <= pacer.due(); ++seq) {
            rig.server.reply(audio_datagram(seq, (seq - 1) * 80, 80));
            if (seq == kStrayAfter)
                rig.server.reply(audio_datagram(seq + 900000, 0, 80));
        }
        std::this_thread::sleep_for(2ms);
    }
    // Rejected: 41..90 (50 in order); 90 becomes the count and is played.
    ASSERT_TRUE(
        rig.relay->wait_for_err("INFO  tolvane_relay::net] sequence numbers restarted at 90\n", 2s))
        << rig.relay->err();
    std::this_thread::sleep_for(500ms);
    rig.relay->signal(SIGINT);
    ASSERT_EQ(rig.relay->wait(3s), 0) << rig.relay->err();
    EXPECT_EQ(rig.relay->err().find("reconnect"), std::string::npos) << rig.relay->err();
    EXPECT_EQ(count_occurrences(rig.relay->err(), "sequence numbers restarted"), 1u);

    std::vector<bool> heard(kPackets + 1, false);
    for (const Played& p : played(rig.sink))
        if (p.right > 0 && static_cast<std::uint32_t>(p.right) <= kPackets)
            heard[static_cast<std::size_t>(p.right)] = true;
    for (std::uint32_t s = 1; s <= kPackets; ++s)
        EXPECT_EQ(heard[s], s <= kStrayAfter || s >= 90) << "packet " << s;
}

// In adaptive mode the receive path runs on the output thread, which does not
// log: the restart is told all the same, once, from another thread.
TEST(HostileInputE2e, AdaptiveModeTellsARestartOfTheNumbersOnce) {
    Rig rig({"--buffer-ms", "100", "--adaptive"});
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(8000, 2, 80));
    ASSERT_TRUE(rig.relay->wait_for_err("accepted: session=0x0badcafe", 2s)) << rig.relay->err();
    Pacer pacer(8000, 80, 5);
    std::uint32_t seq = 1;
    while (seq <= 120) {
        for (; seq <= 120 && seq <= pacer.due(); ++seq) {
            rig.server.reply(audio_datagram(seq, (seq - 1) * 80, 80));
            if (seq == 40)
                rig.server.reply(audio_datagram(seq + 900000, 0, 80));
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(
        rig.relay->wait_for_err("INFO  tolvane_relay::net] sequence numbers restarted at 90\n", 2s))
        << rig.relay->err();
    rig.relay->signal(SIGINT);
    ASSERT_EQ(rig.relay->wait(3s), 0) << rig.relay->err();
    EXPECT_EQ(count_occurrences(rig.relay->err(), "sequence numbers restarted"), 1u);
}

// Datagrams longer than 2048 bytes are read whole. 1024 frames a packet
// (4105 bytes): every frame sent is played, in order.
TEST(HostileInputE2e, EveryFrameOfLongPacketsIsPlayed) {
    Rig rig({"--buffer-ms", "200"});
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(48000, 2, 1024));
    ASSERT_TRUE(rig.relay->wait_for_err("1024 frames/pkt", 2s)) << rig.relay->err();

    constexpr std::uint32_t kPackets = 40;
    Pacer pacer(48000, 1024, 4);
    std::uint32_t seq = 1;
    while (seq <= kPackets) {
        for (; seq <= kPackets && seq <= pacer.due(); ++seq)
            rig.server.reply(audio_datagram(seq, (seq - 1) * 1024, 1024));
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(600ms);
    rig.relay->signal(SIGINT);
    ASSERT_EQ(rig.relay->wait(3s), 0) << rig.relay->err();

    const auto frames = played(rig.sink);
    ASSERT_EQ(frames.size(), kPackets * 1024u);
    for (std::size_t n = 0; n < frames.size(); ++n)
        ASSERT_EQ(frames[n].left, static_cast<std::int16_t>(n % 30000 + 1)) << "frame " << n;
}

// An ACCEPT no device can play is a bad ACCEPT: the attempt fails
// before any output opens, and a new attempt follows the back-off.
TEST(HostileInputE2e, AnAcceptOfAnUnplayableFormatFailsTheAttempt) {
    Rig rig({});
    // (Every refused format is in the parser's table; two attempts show the
    // retry.)
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(0, 2, 160));
    ASSERT_TRUE(
        rig.relay->wait_for_err("WARN  tolvane_relay] session error: bad ACCEPT: BadFormat\n", 2s))
        << rig.relay->err();
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(48000, 33, 160));
    ASSERT_TRUE(rig.relay->wait_for_err(
        "WARN  tolvane_relay] session error: bad ACCEPT: BadFormat\n", 2s, 2))
        << rig.relay->err();
    ASSERT_TRUE(rig.relay->wait_for_err("reconnect attempt 3 in", 6s)) << rig.relay->err();
    rig.relay->signal(SIGINT);
    ASSERT_EQ(rig.relay->wait(3s), 0) << rig.relay->err();
    EXPECT_EQ(rig.relay->err().find("device granted"), std::string::npos) << rig.relay->err();
}

// Permanent errors end the command at once with the error report and
// status 1, checked before the first attempt; a sample ring that cannot be
// allocated (known only after ACCEPT) ends it the same way.
TEST(HostileInputE2e, PermanentErrorsEndTheCommand) {
    AlsaTestConfig sink({SinkDevice{.name = "default", .description = "Test sink"}});
    struct Case {
        std::string server;
        std::string report;
    };
    const Case cases[] = {
        {"[::1]:5005",
         "Error: invalid server: [::1]:5005\n\nCaused by:\n    IPv6 addresses are not supported\n"},
        {"127.0.0.1:0",
         "Error: invalid server: 127.0.0.1:0\n\nCaused by:\n    port 0 cannot be reached\n"},
    };
    for (const auto& c : cases) {
        auto relay =
            Process::run(relay_binary(), {"connect", "--server", c.server}, sink.env(), 5s);
        EXPECT_EQ(relay.status(), 1) << relay.err();
        EXPECT_NE(relay.err().find(c.report), std::string::npos) << relay.err();
        EXPECT_EQ(relay.err().find("session error"), std::string::npos) << relay.err();
    }

    Rig rig({"--buffer-ms", "4294967295"});
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(48000, 2, 160));
    ASSERT_EQ(rig.relay->wait(5s), 1) << rig.relay->err();
    EXPECT_NE(rig.relay->err().find("Error: cannot allocate a sample ring of "), std::string::npos)
        << rig.relay->err();
    EXPECT_EQ(rig.relay->err().find("session error"), std::string::npos) << rig.relay->err();
    EXPECT_FALSE(rig.next_register(0ms)) << "no second attempt";
}

// A flood of garbage from the server's own address beside a valid
// stream. Every packet of the stream is played with no gap longer than one
// packet, the garbage is counted in the drops, and standard error stays small.
TEST(HostileInputE2e, AGarbageFloodBesideAValidStream) {
    Rig rig({"--buffer-ms", "100", "-v"});
    ASSERT_TRUE(rig.next_register(5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(8000, 2, 160));
    ASSERT_TRUE(rig.relay->wait_for_err("accepted: session=", 2s)) << rig.relay->err();
    // Datagrams of no known kind show in the drops.
    for (int i = 0; i < 100; ++i)
        rig.server.reply(bytes({0x42, i}));
    ASSERT_TRUE(rig.relay->wait_for_out("  drops=100  ", 3s)) << rig.relay->out();

    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> garbage{0};
    std::jthread flood([&] {
        const SocketAddress to = *rig.server.peer();
        std::uint32_t x = 12345;
        std::vector<std::byte> d;
        // About 20 a millisecond (a flood the relay must shrug off, not one
        // that only starves the shared machine), at most 200000.
        for (int i = 0; flooding && i < 200'000; ++i) {
            if (i % 20 == 19)
                std::this_thread::sleep_for(1ms);
            x = x * 1664525u + 1013904223u;
            d.assign(1 + x % 300, std::byte{static_cast<unsigned char>(x >> 8)});
            switch (i % 4) {
                case 0:  // unknown kinds
                    d[0] = std::byte{static_cast<unsigned char>(0x08 + x % 200)};
                    break;
                case 1:  // AUDIO of another session
                    d = audio_datagram(x, 0, 4);
                    d[1] = std::byte{0x11};
                    break;
                case 2:  // short AUDIO
                    d.resize(5);
                    d[0] = std::byte{0x04};
                    break;
                default:  // stray server kinds
                    d[0] = std::byte{static_cast<unsigned char>(0x01 + x % 3)};
                    break;
            }
            rig.server.send_to(to, d);
            garbage.fetch_add(1);
        }
    });

    constexpr std::uint32_t kPackets = 150;  // 3 s
    Pacer pacer(8000, 160, 5);
    std::uint32_t seq = 1;
    while (seq <= kPackets) {
        for (; seq <= kPackets && seq <= pacer.due(); ++seq)
            rig.server.reply(audio_datagram(seq, (seq - 1) * 160, 160));
        std::this_thread::sleep_for(2ms);
    }
    flooding = false;
    flood.join();
    std::this_thread::sleep_for(1200ms);
    rig.relay->signal(SIGINT);
    ASSERT_EQ(rig.relay->wait(3s), 0) << rig.relay->err();
    EXPECT_GT(garbage.load(), 1000u);
    EXPECT_LT(rig.relay->err().size(), 10'000u) << rig.relay->err().substr(0, 2000);
    EXPECT_EQ(rig.relay->err().find("reconnect"), std::string::npos) << rig.relay->err();

    // The stats lines saw the garbage as drops.
    const std::string out = rig.relay->out();
    const auto last = out.rfind("drops=");
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_GT(std::stoull(out.substr(last + 6)), 0u) << out;

    // Every frame in order; within the stream no silence longer than a packet.
    auto rec = read_recording(rig.sink.recording_path("default"));
    ASSERT_TRUE(rec);
    std::size_t n = 0, first = 0, last_audio = 0, longest_gap = 0, gap = 0;
    for (std::size_t i = 0; i + 1 < rec->f32.size(); i += 2) {
        const auto l = static_cast<std::int16_t>(rec->f32[i] * 32768.0f);
        if (l == 0) {
            ++gap;
            continue;
        }
        ASSERT_EQ(l, static_cast<std::int16_t>(n % 30000 + 1)) << "frame " << n;
        if (n == 0)
            first = i;
        else
            longest_gap = std::max(longest_gap, gap);
        gap = 0;
        last_audio = i;
        ++n;
    }
    EXPECT_EQ(n, kPackets * 160u);
    EXPECT_LE(longest_gap, 160u) << "frames " << first / 2 << ".." << last_audio / 2;
}

}  // namespace
}  // namespace tolvane::testing
