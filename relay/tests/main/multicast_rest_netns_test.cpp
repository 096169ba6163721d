// A connect-multicast relay assigned bus "off" rests its device once nothing
// but silence is left to play, and plays again as soon as audio comes: on a
// new bus, or on bus 0 itself. Runs inside a private network namespace only.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "control/fake_mixer.hpp"
#include "core/clock.hpp"
#include "net/multicast_test_audio.hpp"
#include "net/multicast_test_sender.hpp"
#include "support/alsa_sink.hpp"
#include "support/play_modes.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "239.4.4.4";
constexpr std::uint16_t kPort = 43006;

// Both modes rest; adaptive mode once it has waited a second for audio, and
// after audio once the stream has stopped (half a second of concealment).
class MulticastRest : public BothPlayModes {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_PRIVATE_NETWORK();
        auto env = alsa_.env();
        env["TOLVANE_LOG"] = std::nullopt;
        std::vector<std::string> args{
            "connect-multicast", "--control-server",    mixer_.address(), "--group-addr", kGroup,
            "--group-port",      std::to_string(kPort), "--name",         "rest"};
        if (adaptive())
            args.push_back("--adaptive");
        relay_.emplace(Process::start(relay_binary(), args, env));
        ASSERT_TRUE(mixer_.receive(5s)) << relay_->err();
        mixer_.reply(R"({"op":"welcome","bus":"off","delay_ms":0})");
        ASSERT_TRUE(relay_->wait_for_err("device granted", 5s)) << relay_->err();
    }

    std::size_t frames_recorded() const {
        auto rec = read_recording(alsa_.recording_path("default"));
        return rec ? rec->frames() : 0;
    }

    // Frames the device took in `d`: none while it rests.
    std::size_t frames_during(std::chrono::milliseconds d) {
        const std::size_t before = frames_recorded();
        std::this_thread::sleep_for(d);
        return frames_recorded() - before;
    }

    // Sends 30 ms of a constant on `bus` (the ring holds 40) and waits until
    // the sink has all of it (adaptive mode: at least 5 ms of it, as a burst
    // that starts a stream is trimmed to the 10 ms target, and faded in).
    bool heard(std::uint8_t bus, std::int16_t value) {
        for (std::uint32_t seq = 1; seq <= 3; ++seq) {
            sender_.send(mc_audio(bus, seq, std::vector<StereoFrame>(480, {value, value})));
            // At the stream's pace for adaptive mode, which starts a stream
            // at its target latency: datagrams sent at once would all be old
            // but the last, and skipped down to the target.
            if (adaptive())
                std::this_thread::sleep_for(10ms);
        }
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until) {
            auto rec = read_recording(alsa_.recording_path("default"));
            std::size_t found = 0;
            if (rec)
                for (float s : rec->f32)
                    // The adaptive resampler passes a constant within its
                    // filter's ripple.
                    found +=
                        adaptive() ? std::abs(s - value / 32768.0f) < 1e-4f : s == value / 32768.0f;
            if (adaptive() ? found >= 2 * 240 : found == 2 * 1440)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    AlsaTestConfig alsa_{
        {SinkDevice{.name = "default", .description = "Test sink", .formats = {"FLOAT_LE"}}}};
    FakeMixer mixer_;
    MulticastTestSender sender_{kGroup, kPort};
    std::optional<Process> relay_;
};

TEST_P(MulticastRest, BusOffRestsTheDeviceUntilAudioComes) {
    // The delay line's history (under 0.7 s) plays out as silence, then the
    // device rests.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(frames_during(500ms), 0u) << relay_->err();

    // Audio of bus 0 is still played while bus 0 is assigned...
    EXPECT_TRUE(heard(0, 1000)) << relay_->err();
    // ...and after the next rest, a new bus plays from its first datagram.
    std::this_thread::sleep_for(adaptive() ? 2000ms : 1500ms);
    EXPECT_EQ(frames_during(500ms), 0u);
    mixer_.reply(R"({"op":"set_relay_assignment","name":"rest","feed":"cue"})");
    ASSERT_TRUE(relay_->wait_for_err("bus assigned to cue", 2s));
    EXPECT_GT(frames_during(300ms), 0u) << "a device assigned a bus plays, even silence";
    // A sanitized relay's output thread is too slow for adaptive mode to
    // start three datagrams at their target and still play them whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (adaptive())
        return;
#endif
    EXPECT_TRUE(heard(3, 2000)) << relay_->err();
}

INSTANTIATE_TEST_SUITE_P(Modes, MulticastRest, ::testing::Bool(), play_mode_name);

}  // namespace
}  // namespace tolvane::testing
