// `tolvane-relay connect-multicast` against the mixer simulator, inside a
// private network namespace (the binary runs through in_netns.sh): commands
// typed into the mixer change the relay's delay and bus, and the test sink
// hears the change sample for sample.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "heard_audio.hpp"
#include "sim_test_support.hpp"
#include "support/alsa_sink.hpp"
#include "wav_bytes.hpp"

namespace tolvane::sim::testing {
namespace {

using tolvane::testing::AlsaTestConfig;
using tolvane::testing::read_recording;
using tolvane::testing::relay_binary;
using tolvane::testing::SinkDevice;

// The cue bus plays a ramp that numbers its frames: frame k has left
// k % 32767 + 1 (never 0) and right k / 32767. 20 s, longer than the test.
constexpr std::size_t kRampFrames = 20 * 48000;
constexpr Frame kMarker{-1234, -4321};

std::optional<std::uint64_t> ramp_index(Frame f) {
    if (f.left <= 0 || f.right < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(f.right) * 32767 + static_cast<std::uint64_t>(f.left - 1);
}

void write_wav(const tolvane::testing::TempDir& dir, const char* name,
               const std::vector<std::int16_t>& samples) {
    const auto bytes = WavBytes().fmt(1, 2, 48000, 16).data(samples).bytes();
    dir.write(name, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class RelayMulticastNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tolvane::testing::network_is_private())
            << "run this binary through relay/tests/support/in_netns.sh";
        std::vector<std::int16_t> ramp;
        ramp.reserve(2 * kRampFrames);
        for (std::size_t k = 0; k < kRampFrames; ++k) {
            ramp.push_back(static_cast<std::int16_t>(k % 32767 + 1));
            ramp.push_back(static_cast<std::int16_t>(k / 32767));
        }
        write_wav(dir_, "ramp.wav", ramp);
        write_wav(dir_, "marker.wav", {kMarker.left, kMarker.right});
    }

    tolvane::testing::TempDir dir_;
    AlsaTestConfig alsa_{{SinkDevice{.name = "default", .description = "Test sink"}}};
};

TEST_F(RelayMulticastNetns, MixerCommandsChangeTheRelaysDelayAndBus) {
    SimWithStdin mixer({"mixer", "--control", "127.0.0.1:19997", "--group", "239.0.0.1:5006",
                        "--bus", "cue=wav:" + dir_.file("ramp.wav").string(), "--bus",
                        "monitor=wav:" + dir_.file("marker.wav").string(), "--delay-ms", "120"});
    Process& sim = mixer.process();
    ASSERT_TRUE(sim.wait_for_err("commands on standard input", 5s)) << sim.err();

    auto env = alsa_.env();
    env["TOLVANE_LOG"] = std::nullopt;
    env["TOLVANE_LOG_STYLE"] = std::nullopt;
    auto relay = Process::start(
        relay_binary(),
        {"connect-multicast", "--control-server", "127.0.0.1:19997", "--group-addr", "239.0.0.1",
         "--group-port", "5006", "--name", "studio-a", "--buffer-ms", "100"},
        env);
    ASSERT_TRUE(relay.wait_for_err("multicast control: registered (bus=cue, delay_ms=120)\n", 6s))
        << relay.err() << sim.err();
    ASSERT_TRUE(sim.wait_for_err("relay \"studio-a\" registered from 127.0.0.1:", 1s));

    const std::pair<const char*, const char*> steps[] = {
        {"delay studio-a 35.5", "multicast control: delay set to 35.5 ms\n"},
        {"delay studio-a 0", "multicast control: delay set to 0 ms\n"},
        {"assign studio-a monitor", "multicast control: bus assigned to monitor\n"},
    };
    std::this_thread::sleep_for(1500ms);
    for (const auto& [command, effect] : steps) {
        mixer.type(command);
        ASSERT_TRUE(relay.wait_for_err(effect, 2s)) << command << "\n" << relay.err() << sim.err();
        std::this_thread::sleep_for(1000ms);
    }
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(3s), 0) << relay.err();
    EXPECT_TRUE(sim.wait_for_err("relay \"studio-a\" (127.0.0.1:", 2s)) << sim.err();
    EXPECT_NE(sim.err().find(") said bye"), std::string::npos) << sim.err();
    // One session throughout: heartbeats were answered, audio never stopped.
    EXPECT_EQ(relay.err().find("reconnect attempt"), std::string::npos) << relay.err();

    auto rec = read_recording(alsa_.recording_path("default"));
    ASSERT_TRUE(rec) << "nothing recorded";
    EXPECT_EQ(rec->rate, 48000u);
    auto frames = heard_frames(*rec);
    ASSERT_TRUE(frames);

    // Where frame k of the ramp was heard tells the delay: shorter delays
    // move it earlier by the difference (120 ms to 35.5 ms is 4056 frames,
    // 35.5 ms to none 1704). Under load the relay may also skip frames (ring
    // full: earlier) or cover an empty ring with silence (later); a few of
    // those are allowed, and shown when the check fails. One that falls into
    // the stretch a delay step skips over changes that step by its length
    // (the exact conversions are unit-tested), so a step may be off by a
    // few frames.
    std::vector<std::int64_t> earlier, later;
    std::optional<std::int64_t> offset;
    std::optional<std::size_t> last_ramp, first_marker;
    std::size_t ramp_frames = 0, markers = 0;
    for (std::size_t r = 0; r < frames->size(); ++r) {
        const Frame f = (*frames)[r];
        if (f.left == 0 && f.right == 0)
            continue;
        if (f.left == kMarker.left && f.right == kMarker.right) {
            ++markers;
            first_marker = first_marker.value_or(r);
            continue;
        }
        auto k = ramp_index(f);
        ASSERT_TRUE(k) << "frame " << r << " holds " << f.left << "/" << f.right
                       << ", neither ramp nor marker (left and right out of step?)";
        const auto o = static_cast<std::int64_t>(r) - static_cast<std::int64_t>(*k);
        if (offset && o < *offset)
            earlier.push_back(*offset - o);
        if (offset && o > *offset)
            later.push_back(o - *offset);
        offset = o;
        ++ramp_frames;
        last_ramp = r;
    }
    const auto jumps = ::testing::PrintToString(earlier) + " earlier, " +
                       ::testing::PrintToString(later) + " later";
    auto step = [](std::int64_t frames) {
        return [frames](std::int64_t jump) { return std::abs(jump - frames) <= 32; };
    };
    const auto first = std::find_if(earlier.begin(), earlier.end(), step(4056));
    ASSERT_NE(first, earlier.end()) << jumps;
    EXPECT_NE(std::find_if(first + 1, earlier.end(), step(1704)), earlier.end()) << jumps;
    // Sanitized builds on a busy machine under-run now and then; the delay
    // steps above are exact, the rest only has to stay rare.
    EXPECT_LE(earlier.size(), 8u) << jumps;
    EXPECT_LE(later.size(), 8u) << jumps;
    EXPECT_GT(ramp_frames, 3u * 48000);
    // After the switch only the monitor bus is heard.
    ASSERT_TRUE(first_marker);
    EXPECT_GT(*first_marker, *last_ramp);
    EXPECT_GT(markers, 24000u);
}

// The mixer counts a relay in from its welcome; an attempt that fails after
// it (here: no such output device) must say bye, or the mixer keeps the relay
// until its heartbeat time-out, once per retry.
TEST_F(RelayMulticastNetns, AnAttemptThatFailsAfterTheWelcomeSaysBye) {
    SimWithStdin mixer({"mixer", "--control", "127.0.0.1:19997", "--group", "239.0.0.1:5006",
                        "--bus", "cue=wav:" + dir_.file("ramp.wav").string()});
    Process& sim = mixer.process();
    ASSERT_TRUE(sim.wait_for_err("commands on standard input", 5s)) << sim.err();
    auto env = alsa_.env();
    env["TOLVANE_LOG"] = std::nullopt;
    auto relay = Process::start(relay_binary(),
                                {"connect-multicast", "--control-server", "127.0.0.1:19997",
                                 "--name", "lost", "--device", "nosuchdev"},
                                env);
    ASSERT_TRUE(
        relay.wait_for_err("WARN  tolvane_relay] multicast session error: starting audio "
                           "output: no output device matching 'nosuchdev'",
                           6s, 2))
        << relay.err() << sim.err();
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(3s), 0) << relay.err();
    const std::size_t sessions = tolvane::testing::count_occurrences(sim.err(), "registered from");
    EXPECT_GE(sessions, 2u) << sim.err();
    EXPECT_TRUE(sim.wait_for_err("relay \"lost\" (127.0.0.1:", 2s, sessions)) << sim.err();
    EXPECT_EQ(tolvane::testing::count_occurrences(sim.err(), ") said bye"), sessions) << sim.err();
    EXPECT_EQ(sim.err().find("timed out"), std::string::npos) << sim.err();
}

}  // namespace
}  // namespace tolvane::sim::testing
