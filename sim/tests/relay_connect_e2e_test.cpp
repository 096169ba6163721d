// `tolvane-relay connect` against the broadcaster simulator over loopback,
// playing into the recording test sink: the sink must hear the simulator's
// tone.
#include <signal.h>

#include <gtest/gtest.h>

#include "heard_audio.hpp"
#include "sim_test_support.hpp"
#include "support/alsa_sink.hpp"

namespace tolvane::sim::testing {
namespace {

using tolvane::testing::AlsaTestConfig;
using tolvane::testing::count_occurrences;
using tolvane::testing::read_recording;
using tolvane::testing::relay_binary;
using tolvane::testing::SinkDevice;

tolvane::testing::EnvChanges default_logging(tolvane::testing::EnvChanges env = {}) {
    env["TOLVANE_LOG"] = std::nullopt;
    env["TOLVANE_LOG_STYLE"] = std::nullopt;
    return env;
}

class RelayConnectE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.emplace(Process::start(
            sim_binary(), {"broadcast", "--listen", server_, "--tone", "440"}, default_logging()));
        ASSERT_TRUE(sim_->wait_for_err("broadcaster on", 5s)) << sim_->err();
    }

    Process start_relay(const AlsaTestConfig& alsa, const std::string& name) {
        return Process::start(relay_binary(),
                              {"connect", "--server", server_, "--name", name, "--buffer-ms", "20"},
                              default_logging(alsa.env()));
    }

    // Ends a relay with Ctrl-C; it must say bye to the simulator.
    void stop_relay(Process& relay, const std::string& name) {
        relay.signal(SIGINT);
        EXPECT_EQ(relay.wait(3s), 0) << relay.err();
        const std::string gone = "relay \"" + name + "\" (127.0.0.1:";
        ASSERT_TRUE(sim_->wait_for_err(gone, 2s)) << sim_->err();
        const std::string err = sim_->err();
        const auto at = err.find(gone);
        EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(") said bye"), std::string::npos)
            << err;
    }

    // Every session the simulator granted `name` ended with its BYE (none
    // waited for the heartbeat time-out); there were at least two.
    void expect_bye_for_each_session(const std::string& name) const {
        const std::string registered = "relay \"" + name + "\" registered";
        const std::string bye = "relay \"" + name + "\" (127.0.0.1:";
        const std::size_t sessions = count_occurrences(sim_->err(), registered);
        EXPECT_GE(sessions, 2u) << sim_->err();
        EXPECT_TRUE(sim_->wait_for_err(bye, 2s, sessions)) << sim_->err();
        EXPECT_EQ(count_occurrences(sim_->err(), ") said bye"), sessions) << sim_->err();
        EXPECT_EQ(sim_->err().find("timed out"), std::string::npos) << sim_->err();
    }

    // The sink heard at least `seconds` of a 440 Hz tone at half scale.
    static void expect_tone(const AlsaTestConfig& alsa, double seconds) {
        auto rec = read_recording(alsa.recording_path("default"));
        ASSERT_TRUE(rec) << "nothing recorded";
        EXPECT_EQ(rec->rate, 48000u);
        auto frames = heard_frames(*rec);
        ASSERT_TRUE(frames);
        const auto tone = tone_figures(*frames, rec->rate);
        EXPECT_GE(tone.sounding_frames, static_cast<std::size_t>(seconds * 48000));
        EXPECT_NEAR(tone.frequency_hz, 440.0, 1.0);
        EXPECT_NEAR(tone.peak, 16384, 64);
        EXPECT_TRUE(tone.channels_equal);
    }

    const std::string server_ = "127.0.0.1:" + std::to_string(free_udp_port());
    std::optional<Process> sim_;
};

TEST_F(RelayConnectE2e, RelayPlaysTheSimulatorsTone) {
    AlsaTestConfig alsa({SinkDevice{.name = "default", .description = "Test sink"}});
    auto relay = start_relay(alsa, "studio-a");
    ASSERT_TRUE(relay.wait_for_err("accepted: session=0x", 5s)) << relay.err() << sim_->err();
    ASSERT_TRUE(sim_->wait_for_err("relay \"studio-a\" registered from 127.0.0.1:", 1s));
    std::this_thread::sleep_for(1500ms);
    stop_relay(relay, "studio-a");
    expect_tone(alsa, 1.0);
    EXPECT_EQ(relay.err().find("session error"), std::string::npos) << relay.err();
}

TEST_F(RelayConnectE2e, TwoRelaysOnOneSimulatorBothPlay) {
    AlsaTestConfig alsa_a({SinkDevice{.name = "default", .description = "Room A"}});
    AlsaTestConfig alsa_b({SinkDevice{.name = "default", .description = "Room B"}});
    auto a = start_relay(alsa_a, "room-a");
    auto b = start_relay(alsa_b, "room-b");
    ASSERT_TRUE(a.wait_for_err("accepted: session=0x", 5s)) << a.err();
    ASSERT_TRUE(b.wait_for_err("accepted: session=0x", 5s)) << b.err();
    ASSERT_TRUE(sim_->wait_for_err("relay \"room-a\" registered", 1s));
    ASSERT_TRUE(sim_->wait_for_err("relay \"room-b\" registered", 1s));
    std::this_thread::sleep_for(1500ms);
    stop_relay(a, "room-a");
    stop_relay(b, "room-b");
    expect_tone(alsa_a, 1.0);
    expect_tone(alsa_b, 1.0);
}

// The server holds a session from its ACCEPT on; an attempt that fails after
// it (here: no such output device) must release it with BYE, or the server
// keeps it until its heartbeat time-out, once per retry.
TEST_F(RelayConnectE2e, AnAttemptThatFailsAfterAcceptSaysBye) {
    AlsaTestConfig alsa({SinkDevice{.name = "default", .description = "Test sink"}});
    auto relay = Process::start(
        relay_binary(), {"connect", "--server", server_, "--name", "lost", "--device", "nosuchdev"},
        default_logging(alsa.env()));
    ASSERT_TRUE(relay.wait_for_err(
        "WARN  tolvane_relay] session error: no output device matching 'nosuchdev'", 6s, 2))
        << relay.err();
    relay.signal(SIGINT);
    EXPECT_EQ(relay.wait(3s), 0) << relay.err();
    expect_bye_for_each_session("lost");
}

// A device that goes away mid-session ends that session, and the attempt
// that follows while it is still away fails after its ACCEPT: both say bye.
TEST_F(RelayConnectE2e, ADeviceLostMidSessionAndAfterAcceptSaysByeEachTime) {
    AlsaTestConfig alsa(
        {SinkDevice{.name = "default", .description = "Test sink", .faults = true}});
    auto relay = start_relay(alsa, "unplugged");
    ASSERT_TRUE(relay.wait_for_err("device granted", 5s)) << relay.err();
    // Away for 3 s: the next attempt, 2 s after the loss, finds no device.
    alsa.inject_fault("default", "disconnect 3000");
    ASSERT_TRUE(relay.wait_for_err("session ended: the audio device failed", 3s)) << relay.err();
    ASSERT_TRUE(relay.wait_for_err("WARN  tolvane_relay] session error: ", 5s)) << relay.err();
    ASSERT_TRUE(relay.wait_for_err("device granted", 8s, 2)) << relay.err();
    stop_relay(relay, "unplugged");
    expect_bye_for_each_session("unplugged");
}

}  // namespace
}  // namespace tolvane::sim::testing
