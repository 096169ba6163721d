// connect-multicast end to end against hostile traffic: garbage on the
// control plane and on the group port beside a valid stream, and audio from
// senders the relay must not play. Runs inside a private network namespace
// only.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/fake_mixer.hpp"
#include "core/clock.hpp"
#include "net/multicast_test_audio.hpp"
#include "net/multicast_test_sender.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "239.6.6.6";
constexpr std::uint16_t kPort = 45106;
constexpr std::uint8_t kCue = 3;
constexpr std::size_t kFramesPerDatagram = 480;  // 10 ms at 48000 Hz
constexpr StereoFrame kMarker{-1234, -4321};

// Frame k of the stream: left (k mod 30000) + 1, never 0 or negative.
StereoFrame ramp(std::uint64_t k) {
    return {static_cast<std::int16_t>(k % 30000 + 1), 7};
}

class MulticastHostileTest : public ::testing::Test {
  protected:
    void SetUp() override { TOLVANE_REQUIRE_PRIVATE_NETWORK(); }

    // Starts the relay and registers it on bus "cue"; false when it does not
    // come up.
    bool start_relay(std::vector<std::string> extra) {
        std::vector<std::string> args{
            "connect-multicast", "--control-server",    mixer_.address(), "--group-addr", kGroup,
            "--group-port",      std::to_string(kPort), "--buffer-ms",    "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        EnvChanges env = alsa_.env();
        env["TOLVANE_LOG"] = std::nullopt;
        relay_.emplace(Process::start(relay_binary(), args, env));
        // Skips what an earlier relay of the test still had in flight.
        const auto deadline = Clock::now() + 5s;
        bool registered = false;
        while (!registered && Clock::now() < deadline) {
            auto got = mixer_.receive(100ms);
            registered = got && got->starts_with(R"({"op":"register_relay")");
        }
        if (!registered)
            return false;
        mixer_.reply(R"({"op":"welcome","bus":"cue","delay_ms":0})");
        return relay_->wait_for_err("device granted", 3s);
    }

    // Sends `seconds` of the ramp on bus "cue", paced, after a 100 ms
    // cushion; `also` runs between steps.
    template <class F>
    void stream(std::chrono::milliseconds length, F also) {
        MulticastTestSender sender(kGroup, kPort);
        const auto start = Clock::now();
        const std::uint64_t total = static_cast<std::uint64_t>(length.count()) * 48;
        std::uint64_t k = 0;
        std::uint32_t seq = 0;
        while (k < total) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            const std::uint64_t due = 4800 + static_cast<std::uint64_t>(us) * 48 / 1000;
            while (k < total && k < due) {
                std::vector<StereoFrame> frames;
                for (std::size_t f = 0; f < kFramesPerDatagram; ++f)
                    frames.push_back(ramp(k + f));
                sender.send(mc_audio(kCue, ++seq, frames));
                k += kFramesPerDatagram;
            }
            also();
            std::this_thread::sleep_for(1ms);
        }
    }

    // The audio frames (not silence) the sink played, by their left sample.
    std::vector<StereoFrame> played() const {
        std::vector<StereoFrame> out;
        auto rec = read_recording(alsa_.recording_path("default"));
        if (!rec)
            return out;
        for (std::size_t i = 0; i + 1 < rec->f32.size(); i += rec->channels) {
            const StereoFrame f{static_cast<std::int16_t>(rec->f32[i] * 32768.0f),
                                static_cast<std::int16_t>(rec->f32[i + 1] * 32768.0f)};
            if (f.left != 0 || f.right != 0)
                out.push_back(f);
        }
        return out;
    }

    void stop_relay() {
        relay_->signal(SIGINT);
        EXPECT_EQ(relay_->wait(3s), 0) << relay_->err();
    }

    AlsaTestConfig alsa_{
        {SinkDevice{.name = "default", .description = "Test sink", .formats = {"FLOAT_LE"}}}};
    FakeMixer mixer_;
    std::optional<Process> relay_;
};

// Garbage on the control plane (from the mixer's own address, the only one
// the control socket hears) and on the group port, beside a valid stream:
// every frame of the stream plays, with no gap longer than one datagram, and
// standard error stays under 10 KB.
TEST_F(MulticastHostileTest, AGarbageFloodBesideAValidStream) {
    ASSERT_TRUE(start_relay({})) << (relay_ ? relay_->err() : "");
    MulticastTestSender flood(kGroup, kPort);
    std::uint32_t x = 99;
    std::uint64_t sent = 0;
    std::vector<std::byte> junk;
    stream(3000ms, [&] {
        // About 20 garbage datagrams a millisecond on each plane.
        for (int i = 0; i < 20; ++i) {
            x = x * 1664525u + 1013904223u;
            junk.assign(1 + x % 1400, std::byte{static_cast<unsigned char>(x >> 16)});
            // Never well-formed audio of the assigned bus.
            if (junk[0] == std::byte{8})
                junk[0] = std::byte{9};
            flood.send(junk);
            std::string text(1 + x % 2100, static_cast<char>('\x01' + x % 200));
            text[0] = "{[x\"\xff"[x % 5];
            mixer_.reply(text);
            sent += 2;
        }
    });
    std::this_thread::sleep_for(500ms);
    stop_relay();
    EXPECT_GT(sent, 10'000u);
    const std::string err = relay_->err();
    EXPECT_LT(err.size(), 10'000u) << err.substr(0, 3000);
    EXPECT_NE(err.find("more suppressed"), std::string::npos) << err.substr(0, 3000);
    EXPECT_EQ(err.find("stale"), std::string::npos) << err.substr(0, 3000);

    // Every frame in order, and within the stream no silence longer than one
    // datagram.
    auto rec = read_recording(alsa_.recording_path("default"));
    ASSERT_TRUE(rec);
    std::uint64_t n = 0;
    std::size_t gap = 0, longest_gap = 0;
    for (std::size_t i = 0; i + 1 < rec->f32.size(); i += rec->channels) {
        const auto l = static_cast<std::int16_t>(rec->f32[i] * 32768.0f);
        if (l == 0) {
            ++gap;
            continue;
        }
        ASSERT_EQ(l, ramp(n).left) << "frame " << n;
        if (n > 0)
            longest_gap = std::max(longest_gap, gap);
        gap = 0;
        ++n;
    }
    EXPECT_EQ(n, 3000u * 48);
    EXPECT_LE(longest_gap, kFramesPerDatagram);
}

// With --source the relay joins the group for that sender alone; and its
// socket, bound to the group address, never hears the port's unicast.
TEST_F(MulticastHostileTest, OnlyGroupAudioOfTheChosenSenderIsPlayed) {
    // The test sender's datagrams leave from 127.0.0.1.
    ASSERT_TRUE(start_relay({"--source", "127.0.0.1"})) << (relay_ ? relay_->err() : "");
    UdpTestPeer unicast;
    const auto to_port = SocketAddress::ipv4(INADDR_LOOPBACK, kPort);
    const auto marker = mc_audio(kCue, 1, std::vector<StereoFrame>(kFramesPerDatagram, kMarker));
    stream(1000ms, [&] { unicast.send_to(to_port, marker); });
    std::this_thread::sleep_for(300ms);
    stop_relay();
    const auto frames = played();
    EXPECT_EQ(frames.size(), 48000u) << relay_->err();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames)
        ASSERT_NE(f.left, kMarker.left) << "unicast to the port was played";

    // Another sender chosen: the group's audio is not this relay's.
    ASSERT_TRUE(start_relay({"--source", "127.0.0.9"})) << relay_->err();
    stream(3500ms, [] {});
    EXPECT_TRUE(relay_->wait_for_err("multicast session stale (no_audio=true", 1s))
        << relay_->err();
    stop_relay();
}

}  // namespace
}  // namespace tolvane::testing
