// Faults of the output device in the middle of a `connect` stream: the real
// binary, a fake broadcaster on 127.0.0.1 streaming without end, and a test
// sink told to fail.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// ACCEPT for session 7: 8000 Hz, 2 channels, 160 frames a packet.
const std::vector<std::byte> kAccept = bytes({0x02, 2, 7, 0, 0, 0, 0x40, 0x1F, 0, 0, 2, 160, 0});

// Answers every REGISTER with ACCEPT and streams 160-frame packets every
// 20 ms to the latest relay that registered.
class Broadcaster {
  public:
    Broadcaster() : thread_([this](std::stop_token stop) { run(stop); }) {}
    std::uint16_t port() const { return peer_.port(); }
    int registers() const { return registers_.load(); }

  private:
    void run(std::stop_token stop) {
        std::optional<SocketAddress> relay;
        auto audio = bytes({0x04, 7, 0, 0, 0, 0, 0, 0, 0});
        audio.resize(audio.size() + 160 * 4, std::byte{0x11});
        std::uint32_t seq = 0;
        auto next = Clock::now();
        while (!stop.stop_requested()) {
            if (auto d = peer_.receive(2ms);
                d && !d->bytes.empty() && d->bytes[0] == std::byte{1}) {
                relay = d->from;
                registers_.fetch_add(1);
                peer_.send_to(*relay, kAccept);
            }
            if (relay && Clock::now() >= next) {
                ++seq;
                for (int b = 0; b < 4; ++b)
                    audio[5 + b] = static_cast<std::byte>(seq >> (8 * b));
                peer_.send_to(*relay, audio);
                next += 20ms;
            }
        }
    }

    UdpTestPeer peer_;
    std::atomic<int> registers_{0};
    std::jthread thread_;
};

class DeviceFaultE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = sink_.env();
        env["TOLVANE_LOG"] = std::nullopt;
        relay_.emplace(
            Process::start(relay_binary(),
                           {"connect", "--server", "127.0.0.1:" + std::to_string(server_.port()),
                            "--buffer-ms", "100"},
                           env));
        ASSERT_TRUE(relay_->wait_for_err("device granted", 5s)) << relay_->err();
        ASSERT_TRUE(playing_on()) << relay_->err();
    }

    void TearDown() override {
        relay_->signal(SIGINT);
        EXPECT_EQ(relay_->wait(5s), 0) << relay_->err();
    }

    // Frames of stream audio (not silence) the sink took so far.
    std::size_t audio_frames() const {
        auto rec = read_recording(sink_.recording_path("default"));
        std::size_t n = 0;
        if (rec && rec->format == "FLOAT_LE")
            for (std::size_t i = 0; i < rec->f32.size(); i += rec->channels)
                n += rec->f32[i] != 0.0f;
        return n;
    }

    // The stream plays on: half a second more of its audio reaches the sink.
    bool playing_on() const {
        const std::size_t before = audio_frames();
        return eventually([&] { return audio_frames() >= before + 4000; }, 5s, 20ms);
    }

    Broadcaster server_;
    AlsaTestConfig sink_{{SinkDevice{
        .name = "default", .description = "Test sink", .formats = {"FLOAT_LE"}, .faults = true}}};
    std::optional<Process> relay_;
};

// An I/O error, a suspension and a stall: the output recovers by itself and
// the stream plays on in the same session.
TEST_F(DeviceFaultE2e, RecoverableFaultsLeaveTheSessionPlaying) {
    for (const char* fault : {"io_error", "suspend 300", "stall 300"}) {
        sink_.inject_fault("default", fault);
        ASSERT_TRUE(eventually([&] { return sink_.fault_taken("default"); }, 2s)) << fault;
        EXPECT_TRUE(playing_on()) << fault << "\n" << relay_->err();
    }
    EXPECT_EQ(server_.registers(), 1) << relay_->err();
    EXPECT_EQ(relay_->err().find("session ended"), std::string::npos) << relay_->err();
    EXPECT_EQ(relay_->err().find("reconnect"), std::string::npos) << relay_->err();
}

// A disconnect ends the session at once; the attempts that follow fail while
// the device is away, and the first after its return opens it again and
// plays.
TEST_F(DeviceFaultE2e, ADisconnectEndsTheSessionAndTheDeviceIsOpenedAgain) {
    // Away for 2.5 s: the second attempt, 2 s later, finds no device.
    sink_.inject_fault("default", "disconnect 2500");
    ASSERT_TRUE(relay_->wait_for_err(
        "WARN  tolvane_relay] session ended: the audio device failed, reconnecting\n", 2s))
        << relay_->err();
    ASSERT_TRUE(relay_->wait_for_err("WARN  tolvane_relay] session error: ", 5s)) << relay_->err();
    ASSERT_TRUE(relay_->wait_for_err("device granted", 10s, 2)) << relay_->err();
    EXPECT_TRUE(playing_on()) << relay_->err();
    EXPECT_GE(server_.registers(), 2);
    EXPECT_EQ(count_occurrences(relay_->err(), "session ended: the audio device failed"), 1u)
        << relay_->err();
}

}  // namespace
}  // namespace tolvane::testing
