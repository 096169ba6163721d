// The `connect` command end to end: the real binary against a fake
// broadcaster on 127.0.0.1, playing into the recording test sink.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 0xA1B2C3D4;

// Appends v lowest byte first whatever the host's byte order, so kSession goes out as D4 C3 B2 A1.
// It takes the buffer by value and returns it, which lets the builders below nest calls.
std::vector<std::byte> le32(std::vector<std::byte> d, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::byte>(v >> (8 * i)));
    return d;
}

// Layout: type 0x02, version, session (4 bytes), rate (4), channels (1), frames per packet (2, as
// 160, 0), 13 bytes in all. The malformed cases further down depend on that length and on the
// version being the second byte.
std::vector<std::byte> accept_datagram(std::uint32_t rate, std::uint8_t version = 2) {
    auto d = le32(bytes({0x02, version}), kSession);
    d = le32(std::move(d), rate);
    for (int b : {2, 160, 0})  // 2 channels, 160 frames per packet
        d.push_back(static_cast<std::byte>(b));
    return d;
}

// Type 0x04, session and sequence number make a 9-byte header, followed by the interleaved
// samples. 160 stereo frames give 9 + 640 = 649 bytes.
std::vector<std::byte> audio_datagram(std::uint32_t session, std::uint32_t seq,
                                      const std::vector<std::int16_t>& samples) {
    auto d = le32(le32(bytes({0x04}), session), seq);
    for (std::int16_t s : samples) {
        // Going through uint16_t makes the split work on the plain bit pattern: -2 is 0xFFFE and
        // goes out as FE FF.
        d.push_back(static_cast<std::byte>(static_cast<std::uint16_t>(s)));
        d.push_back(static_cast<std::byte>(static_cast<std::uint16_t>(s) >> 8));
    }
    return d;
}

// Both carry the session number from the ACCEPT, so comparing a whole datagram with them also
// proves that the relay echoes the right session.
const std::vector<std::byte> kHeartbeat = le32(bytes({0x05}), kSession);
const std::vector<std::byte> kBye = le32(bytes({0x07}), kSession);

// Lines come back without their newline, and a newline at the end of the text adds no empty last
// line. An empty needle matches every line, which the streaming test uses to count them all.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

// Reads the name of each thread from /proc while the process is alive. With the error code, a
// process that is already gone gives an empty list instead of an exception; a thread that ends
// before its comm file is read gives an empty name.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::ifstream(task.path() / "comm") >> name;
        names.push_back(name);
    }
    return names;
}

// A relay under test with its own sink and fake broadcaster.
struct Rig {
    explicit Rig(std::vector<std::string> extra_args, std::string host = "127.0.0.1")
        : sink(
              {SinkDevice{.name = "default", .description = "Test sink", .formats = {"FLOAT_LE"}}}),
          server_text(host + ":" + std::to_string(server.port())) {
        std::vector<std::string> args = {"connect", "--server", server_text, "--name", "e2e-relay"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        auto env = sink.env();
        env["TOLVANE_LOG"] = std::nullopt;  // the default filter
        relay.emplace(Process::start(relay_binary(), args, env));
    }

    // The next datagram of `kind` from the relay, skipping heartbeats unless
    // they are asked for.
    std::optional<UdpTestPeer::Datagram> next(std::byte kind, std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so a steady flow of heartbeats cannot stretch the timeout.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto d = server.receive(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!d)
                return std::nullopt;
            // The wanted kind is tested before the heartbeat check, so 0x05 can be asked for too.
            // Anything else, an empty datagram included, fails the test but does not end the wait.
            if (!d->bytes.empty() && d->bytes[0] == kind)
                return d;
            EXPECT_EQ(d->bytes, kHeartbeat) << "unexpected datagram from the relay";
        }
        return std::nullopt;
    }

    // The order of these members matters: server_text is built from server.port(), so server must
    // come first. Destruction runs backwards, so the relay goes before the sink configuration and
    // the socket it uses.
    UdpTestPeer server;
    AlsaTestConfig sink;
    std::string server_text;
    std::optional<Process> relay;
};

// Sample values of frame n: never 0, so the sink's silence can be told apart.
std::int16_t left_of(std::size_t n) {
    // Runs from 1 to 30000 and then wraps. The streaming test sends 25600 frames, so no left value
    // repeats there and a lost or swapped frame shows up.
    return static_cast<std::int16_t>(n % 30000 + 1);
}
std::int16_t right_of(std::size_t n) {
    // The negative mirror of left_of, so swapped channels are noticed as well.
    return static_cast<std::int16_t>(-static_cast<int>(n % 30000) - 1);
}

// --device naming a card that is not there: each attempt's error gives
// alsa-lib's reason, and the accepted session is released with BYE.
TEST(ConnectE2e, AMissingCardIsReportedWithAlsasReason) {
    Rig rig({"--device", "hw:29,0"});
    // alsa-lib's own definition of "hw", which the test configuration lacks;
    // read at the first ALSA call, after the ACCEPT.
    std::ofstream(rig.sink.asoundrc(), std::ios::app) << R"(
pcm.hw {
    @args [ CARD DEV SUBDEV ]
    @args.CARD { type string }
    @args.DEV { type integer }
    @args.SUBDEV { type integer default -1 }
    type hw
    card $CARD
    device $DEV
    subdevice $SUBDEV
}
)";
    ASSERT_TRUE(rig.next(std::byte{0x01}, 5s)) << rig.relay->err();
    rig.server.reply(accept_datagram(48000));
    ASSERT_TRUE(rig.relay->wait_for_err(
        "WARN  tolvane_relay] session error: no output device matching 'hw:29,0': cannot open "
        "ALSA device 'hw:29,0' for playback: snd_pcm_open: No such file or directory (no such "
        "device, or no sound card)\n",
        3s))
        << rig.relay->err();
    auto bye = rig.next(std::byte{0x07}, 1s);
    ASSERT_TRUE(bye) << rig.relay->err();
    EXPECT_EQ(bye->bytes, kBye);
    rig.relay->signal(SIGINT);
    EXPECT_EQ(rig.relay->wait(3s), 0) << rig.relay->err();
}

TEST(ConnectE2e, StreamsToTheSinkSampleForSampleAndEndsOnCtrlC) {
    Rig rig({"--buffer-ms", "100", "-v"});
    Process& relay = *rig.relay;

    auto reg = rig.next(std::byte{0x01}, 5s);
    ASSERT_TRUE(reg) << relay.err();
    // The 9 is the length of the name that follows, "e2e-relay".
    EXPECT_EQ(reg->bytes, bytes({0x01, 0x02, 9, 'e', '2', 'e', '-', 'r', 'e', 'l', 'a', 'y'}));
    EXPECT_NE(relay.err().find("INFO  tolvane_relay] server: " + rig.server_text + " → " +
                               rig.server_text + "\n"),
              std::string::npos)
        << relay.err();

    // 8000 Hz, 160 frames every 20 ms: a real-time stream.
    rig.server.reply(accept_datagram(8000));
    ASSERT_TRUE(
        relay.wait_for_err("INFO  tolvane_relay::net] accepted: session=0xa1b2c3d4 8000 "
                           "Hz  2 ch  160 frames/pkt\n",
                           2s))
        << relay.err();
    const auto accepted_at = Clock::now();

    // 160 packets of 160 frames at 8000 Hz make 3.2 s of audio, long enough for several heartbeats
    // and statistics lines.
    constexpr std::uint32_t kPackets = 160;
    constexpr std::size_t kFrames = 160;
    std::vector<float> expected;
    std::vector<std::vector<std::byte>> packets;
    for (std::uint32_t seq = 1; seq <= kPackets; ++seq) {
        std::vector<std::int16_t> samples;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const std::size_t n = (seq - 1) * kFrames + i;
            samples.push_back(left_of(n));
            samples.push_back(right_of(n));
            // Dividing a 16-bit value by 32768 is exact in a float, so the recording can be
            // compared for equality without a tolerance.
            expected.push_back(left_of(n) / 32768.0f);
            expected.push_back(right_of(n) / 32768.0f);
        }
        // Numbering starts at 1001, so the relay has to take the stream up from whatever number
        // arrives first.
        packets.push_back(audio_datagram(kSession, 1000 + seq, samples));
    }
    // Late, duplicate and foreign packets never reach the sink.
    const std::vector<std::int16_t> noise(2 * kFrames, 12345);
    std::uint64_t dropped = 0;

    std::vector<Clock::time_point> heartbeats;
    // Takes what has already arrived without waiting, so it can run inside the send loop without
    // upsetting the pacing.
    auto collect_heartbeats = [&] {
        while (auto d = rig.server.receive(0ms)) {
            EXPECT_EQ(d->bytes, kHeartbeat);
            heartbeats.push_back(d->at);
        }
    };
    // Two packets ahead, then one every 20 ms.
    auto due = Clock::now();
    for (std::uint32_t seq = 1; seq <= kPackets; ++seq) {
        rig.server.reply(packets[seq - 1]);
        // At seq 25 these are 1022 (late), 1025 again (duplicate) and 1026 under another session.
        // The last bears the very number due next, so only its session can rule it out. Six
        // rounds, at 25 to 150, make 18 drops.
        if (seq % 25 == 0) {
            rig.server.reply(audio_datagram(kSession, 1000 + seq - 3, noise));
            rig.server.reply(audio_datagram(kSession, 1000 + seq, noise));
            rig.server.reply(audio_datagram(kSession + 1, 1000 + seq + 1, noise));
            dropped += 3;
        }
        collect_heartbeats();
        // The first three packets leave at once, the fourth at 20 ms and the last at 3140 ms.
        // Sleeping until an absolute time keeps small delays from adding up.
        if (seq > 2)
            due += 20ms;
        std::this_thread::sleep_until(due);
    }
    // Must happen before the SIGINT, while the threads still exist.
    const auto names = thread_names(relay.pid());
    for (const char* name : {"ctrl-c", "heartbeat", "stats", "rx"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // Let the ring drain into the sink.
    std::this_thread::sleep_for(300ms);
    // Collected now because next() below would skip these heartbeats and they would be lost to the
    // interval checks.
    collect_heartbeats();

    const auto interrupted = Clock::now();
    relay.signal(SIGINT);
    auto bye = rig.next(std::byte{0x07}, 2s);
    ASSERT_TRUE(bye) << relay.err();
    EXPECT_EQ(bye->bytes, kBye);
    EXPECT_LT(bye->at - interrupted, 600ms);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    const std::string err = relay.err();
    EXPECT_NE(err.find("INFO  tolvane_relay] Ctrl-C received, shutting down\n"), std::string::npos);
    EXPECT_NE(err.find("INFO  tolvane_relay] bye\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
    EXPECT_EQ(err.find("WARN"), std::string::npos) << err;

    // Heartbeats: the first at once, then about every second.
    ASSERT_GE(heartbeats.size(), 3u);
    // accepted_at is taken after the log line was seen, so the first heartbeat may even precede
    // it; hence there is no lower bound.
    EXPECT_LT(heartbeats[0] - accepted_at, 300ms);
    for (std::size_t i = 1; i < heartbeats.size(); ++i) {
        EXPECT_GE(heartbeats[i] - heartbeats[i - 1], 925ms) << i;
        EXPECT_LT(heartbeats[i] - heartbeats[i - 1], 1250ms) << i;
    }

    // The sink got every accepted sample in order; the only other samples are
    // the silence of an empty ring.
    auto rec = read_recording(rig.sink.recording_path("default"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->rate, 8000u);
    EXPECT_EQ(rec->channels, 2u);
    // Zeros can be dropped without losing audio because no sent sample is 0.
    std::vector<float> heard;
    for (float s : rec->f32)
        if (s != 0.0f)
            heard.push_back(s);
    ASSERT_EQ(heard.size(), expected.size());
    // Compared as a bool so that a mismatch does not print two vectors of 51200 floats.
    EXPECT_TRUE(heard == expected);

    // One statistics line a second; together they count every packet.
    const auto stats = lines_with(relay.out(), "[stat]");
    // Standard output must hold nothing but statistics lines.
    EXPECT_EQ(stats.size(), lines_with(relay.out(), "").size());
    // full starts at 1 so that a run without a single line fails the check for 0 below.
    std::uint64_t total = 0, steady = 0, drops = 0, full = 1;
    for (const auto& line : stats) {
        unsigned long long pps = 0, d = 0, f = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[stat] %llu pps  drops=%llu  ring_full_samples=%llu",
                              &pps, &d, &f),
                  3)
            << line;
        // pps counts one interval and is summed, while drops and ring_full_samples are running
        // totals, so the last line's values stand.
        total += pps;
        // One packet per 20 ms is 50 a second. The first and last intervals may be partial, so two
        // steady ones are enough.
        steady += pps >= 47 && pps <= 53;
        drops = d;
        full = f;
    }
    EXPECT_EQ(total, kPackets);
    EXPECT_GE(steady, 2u) << relay.out();
    EXPECT_EQ(drops, dropped);
    EXPECT_EQ(full, 0u);
    const auto lasted =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - accepted_at);
    // lasted is cut to whole seconds: 3.6 s gives 3 and allows 2 to 4 lines. Adding 1 on the left
    // avoids an unsigned subtraction below zero.
    EXPECT_GE(stats.size() + 1, static_cast<std::size_t>(lasted.count()));
    EXPECT_LE(stats.size(), static_cast<std::size_t>(lasted.count()) + 1);
}

// Silence after ACCEPT ends the session; the next one is refused, and Ctrl-C
// during the back-off ends the command.
void silence_then_reconnect() {
    Rig rig({});
    Process& relay = *rig.relay;
    ASSERT_TRUE(rig.next(std::byte{0x01}, 5s)) << relay.err();
    rig.server.reply(accept_datagram(48000));
    const auto accepted = Clock::now();

    ASSERT_TRUE(relay.wait_for_err("WARN  tolvane_relay] no packets for >3s, reconnecting\n", 6s))
        << relay.err();
    const auto stale = Clock::now();
    EXPECT_GE(stale - accepted, 3000ms);
    EXPECT_LT(stale - accepted, 3700ms);
    EXPECT_TRUE(rig.next(std::byte{0x07}, 1s)) << "no BYE after the stale session";
    // The session lasted about 3 s, under the 10 s that would reset the back-off, so the wait
    // doubles from 1 s to 2 s.
    EXPECT_NE(relay.err().find("INFO  tolvane_relay] reconnect attempt 2 in 2s\n"),
              std::string::npos)
        << relay.err();

    auto again = rig.next(std::byte{0x01}, 4s);
    ASSERT_TRUE(again);
    // Slightly under 2 s, because stale is taken when the test sees the log line, after the relay
    // wrote it.
    EXPECT_GE(again->at - stale, 1950ms);
    EXPECT_LT(again->at - stale, 2500ms);
    // A REJECT without its reason byte cannot be parsed, so it ends the attempt and the wait grows
    // to 4 s.
    rig.server.reply(bytes({0x03}));
    ASSERT_TRUE(relay.wait_for_err("INFO  tolvane_relay] reconnect attempt 3 in 4s\n", 2s))
        << relay.err();
    EXPECT_NE(relay.err().find("WARN  tolvane_relay] session error: bad REJECT: Short\n"),
              std::string::npos);

    // Puts the SIGINT well inside the 4 s wait; the 250 ms limit below then shows that the wait is
    // cut short.
    std::this_thread::sleep_for(300ms);
    const auto interrupted = Clock::now();
    relay.signal(SIGINT);
    ASSERT_TRUE(relay.wait_for_err("INFO  tolvane_relay] bye\n", 2s));
    EXPECT_LT(Clock::now() - interrupted, 250ms);
    EXPECT_EQ(relay.wait(2s), 0);
    EXPECT_EQ(relay.out(), "");
    // No session was open at the time of the Ctrl-C, so no BYE may follow.
    EXPECT_FALSE(rig.server.receive(0ms)) << "a datagram after the refused handshake";
}

// A REJECT with a reason lets the handshake go on; malformed ACCEPTs end
// their attempts. Uses the host name localhost, which must come out IPv4.
void rejects_and_bad_accepts() {
    Rig rig({}, "localhost");
    Process& relay = *rig.relay;
    ASSERT_TRUE(rig.next(std::byte{0x01}, 5s)) << relay.err();
    EXPECT_NE(relay.err().find("server: " + rig.server_text +
                               " → 127.0.0.1:" + std::to_string(rig.server.port()) + "\n"),
              std::string::npos)
        << relay.err();
    rig.server.reply(bytes({0x03, 0x01}));
    const auto rejected = Clock::now();

    auto second = rig.next(std::byte{0x01}, 3s);
    ASSERT_TRUE(second) << relay.err();
    // The REJECT must not bring the next try forward.
    EXPECT_GE(second->at - rejected, 950ms);
    EXPECT_NE(
        relay.err().find("WARN  tolvane_relay::net] REJECT: server at capacity (code 0x01)\n"),
        std::string::npos)
        << relay.err();
    auto twelve = accept_datagram(48000);
    // Cuts the high byte of the frame count. That byte is 0, so the length alone gives the fault
    // away.
    twelve.resize(12);
    rig.server.reply(twelve);
    ASSERT_TRUE(rig.next(std::byte{0x01}, 4s)) << relay.err();
    EXPECT_NE(relay.err().find("WARN  tolvane_relay] session error: bad ACCEPT: Short\n"),
              std::string::npos)
        << relay.err();
    // Still attempt 2: the retry after the REJECT belonged to the first attempt.
    EXPECT_NE(relay.err().find("reconnect attempt 2 in 2s\n"), std::string::npos);
    rig.server.reply(accept_datagram(48000, 3));
    ASSERT_TRUE(relay.wait_for_err("INFO  tolvane_relay] reconnect attempt 3 in 4s\n", 2s))
        << relay.err();
    EXPECT_NE(relay.err().find("WARN  tolvane_relay] session error: bad ACCEPT: BadVersion\n"),
              std::string::npos);

    relay.signal(SIGINT);
    EXPECT_EQ(relay.wait(2s), 0);
    EXPECT_NE(relay.err().find("INFO  tolvane_relay] bye\n"), std::string::npos);
    EXPECT_EQ(relay.out(), "");
}

// A failed ASSERT returns from its own function only, so the other scenario runs on and both
// threads are still joined.
TEST(ConnectE2e, ReconnectsAfterSilenceAndFailedHandshakes) {
    // Independent relays, run side by side to keep the suite short.
    std::thread a(silence_then_reconnect);
    std::thread b(rejects_and_bad_accepts);
    a.join();
    b.join();
}

}  // namespace
}  // namespace tolvane::testing
