// `connect-multicast` on devices that do not take the stream as it is: the
// relay binary against a fake mixer whose bus carries a 48 kHz stereo 440 Hz
// tone, into test sinks of another rate or channel count. Runs inside a
// private network namespace only.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "control/fake_mixer.hpp"
#include "main/conversion_sinks.hpp"
#include "net/multicast_test_audio.hpp"
#include "net/multicast_test_sender.hpp"
#include "support/alsa_sink.hpp"
#include "support/play_modes.hpp"
#include "support/process.hpp"
#include "support/tone.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "239.5.5.7";
constexpr std::uint16_t kPort = 45016;
constexpr std::uint8_t kCue = 3;
constexpr std::size_t kFramesPerDatagram = 240;  // 5 ms

class DeviceConversionNetns : public BothPlayModes {};

TEST_P(DeviceConversionNetns, ConnectMulticastPlaysA440HzToneAt440HzOnEveryDevice) {
    TOLVANE_REQUIRE_PRIVATE_NETWORK();
    for (const auto& [what, device] : conversion_sinks()) {
        SCOPED_TRACE(what);
        FakeMixer mixer;
        AlsaTestConfig alsa({device});
        auto env = alsa.env();
        env["TOLVANE_LOG"] = std::nullopt;
        auto relay =
            Process::start(relay_binary(),
                           with_mode({"connect-multicast", "--control-server", mixer.address(),
                                      "--group-addr", kGroup, "--group-port", std::to_string(kPort),
                                      "--name", "conversion", "--buffer-ms", "20"}),
                           env);
        ASSERT_TRUE(mixer.receive_op("register_relay", 5s)) << relay.err();
        mixer.reply(R"({"op":"welcome","bus":"cue","delay_ms":0})");
        // The first heartbeat follows the output start and the receive worker.
        ASSERT_TRUE(mixer.receive_op("relay_heartbeat", 2s)) << relay.err();

        // One second of tone in real time, two datagrams ahead.
        MulticastTestSender sender(kGroup, kPort);
        auto due = Clock::now();
        std::uint64_t k = 0;
        for (std::uint32_t seq = 1; seq <= 200; ++seq) {
            std::vector<StereoFrame> frames;
            for (std::size_t f = 0; f < kFramesPerDatagram; ++f, ++k) {
                const auto [l, r] = tone_frame(k);
                frames.push_back({l, r});
            }
            sender.send(mc_audio(kCue, seq, frames));
            if (seq > 2)
                due += 5ms;
            std::this_thread::sleep_until(due);
            while (auto got = mixer.receive(0ms)) {
                if (got->starts_with(R"({"op":"relay_heartbeat")"))
                    mixer.reply(R"({"op":"pong"})");
            }
        }
        std::this_thread::sleep_for(200ms);
        relay.signal(SIGINT);
        ASSERT_EQ(relay.wait(5s), 0) << relay.err();
        EXPECT_EQ(relay.err().find("Error:"), std::string::npos) << relay.err();

        auto rec = read_recording(alsa.recording_path("default"));
        ASSERT_TRUE(rec);
        expect_tone_on_device(*rec, device.channels_min, device.rate_min, 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceConversionNetns, ::testing::Bool(), play_mode_name);

}  // namespace
}  // namespace tolvane::testing
