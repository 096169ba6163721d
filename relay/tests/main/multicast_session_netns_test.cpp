// connect-multicast end to end: the relay binary against a fake mixer (control
// plane on 127.0.0.1, audio to a group through loopback) playing into the test
// sink. Runs inside a private network namespace only.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/fake_mixer.hpp"
#include "core/clock.hpp"
#include "net/multicast_test_audio.hpp"
#include "net/multicast_test_sender.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "239.5.5.5";
constexpr std::uint16_t kPort = 45006;
// Audio datagrams carry these numbers while control messages name the buses as text, so the tests
// need the relay to map "cue" to 3 and "monitor" to 2.
constexpr std::uint8_t kCue = 3;
constexpr std::uint8_t kMonitor = 2;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// What the mixer heard from the relay.
struct Heard {
    // Arrival time as the mixer reports it, so gaps between datagrams can be measured apart from
    // when the test looks at them.
    Clock::time_point at;
    std::string text;
};

class MulticastSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { TOLVANE_REQUIRE_PRIVATE_NETWORK(); }

    // Options in `extra` follow the fixed ones. The group is a parameter so that a test can pass
    // an address the relay must refuse.
    Process start_relay(std::vector<std::string> extra = {}, const char* group = kGroup) {
        std::vector<std::string> args{
            "connect-multicast", "--control-server",   mixer_.address(), "--group-addr", group,
            "--group-port",      std::to_string(kPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        EnvChanges env = alsa_.env();
        // The tests match log text literally, so a filter or style inherited from the caller's
        // environment must not reach the relay.
        env["TOLVANE_LOG"] = std::nullopt;
        env["TOLVANE_LOG_STYLE"] = std::nullopt;
        return Process::start(relay_binary(), args, env);
    }

    // Takes the relay's datagrams for `d`; heartbeats are answered with a
    // pong, as a live mixer does.
    void listen(std::chrono::milliseconds d) {
        // A fixed end time bounds the whole call, however many datagrams come in; a timeout per
        // receive would let steady traffic prolong it.
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // The cast truncates, so with less than a millisecond left the wait would be 0 and the
            // loop would spin. The 1 ms floor avoids that and may overrun the end slightly.
            auto got = mixer_.receive(std::max(left, 1ms));
            if (!got)
                continue;
            heard_.push_back({mixer_.last_arrival(), *got});
            // Pongs go out from here alone. While a test sits in wait_for_err no heartbeat is
            // answered, so long waits there leave the relay without control traffic.
            if (got->starts_with(R"({"op":"relay_heartbeat")"))
                mixer_.reply(R"({"op":"pong"})");
        }
    }

    // Listens until a datagram starting with `prefix` arrives (bounded).
    std::optional<Heard> listen_for(std::string_view prefix, std::chrono::milliseconds timeout) {
        // Datagrams heard before this call do not count. A second wait for register_relay
        // therefore needs a new registration and cannot match the first one.
        const std::size_t from = heard_.size();
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            // Short slices let the call return within about 5 ms of the match while other
            // datagrams are still recorded and answered. A datagram that lands behind the match in
            // the same slice is kept in heard_, but the next listen_for starts after it and will
            // not find it.
            listen(5ms);
            for (std::size_t i = from; i < heard_.size(); ++i) {
                if (heard_[i].text.starts_with(prefix))
                    return heard_[i];
            }
        }
        return std::nullopt;
    }

    // Searches everything heard since the test began, which suits counts over a whole session. It
    // sees just what listen has already taken from the mixer.
    std::vector<Heard> heard_with(std::string_view prefix) const {
        std::vector<Heard> out;
        for (const auto& h : heard_) {
            if (h.text.starts_with(prefix))
                out.push_back(h);
        }
        return out;
    }

    AlsaTestConfig alsa_{{SinkDevice{.name = "default", .description = "Test sink"}}};
    FakeMixer mixer_;
    std::vector<Heard> heard_;
};

// The mixer's audio: bus "cue" carries a ramp that numbers its frames, bus
// "monitor" a constant marker; both are paced at 48000 frames a second after
// a first half second sent at once, which stays queued in the relay's ring
// so that playback never runs dry.
class AudioFeeder {
  public:
    // 480 frames are 10 ms at 48000 Hz, so each bus gets 100 datagrams a second once the cushion
    // is out.
    static constexpr std::size_t kFramesPerDatagram = 480;
    // Half a second, or 50 datagrams per bus. The recording check also uses it as the first ramp
    // index that must play without a break.
    static constexpr std::size_t kCushionFrames = 24000;
    // The left value is negative, so ramp_index rejects it and a marker can never pass for a ramp
    // frame.
    static constexpr StereoFrame kMarker{-1234, -4321};

    AudioFeeder() : thread_([this](std::stop_token stop) { run(stop); }) {}

    // Frame k of the ramp: left (k mod 32767) + 1, never 0; right k / 32767.
    static StereoFrame ramp(std::uint64_t k) {
        // Frame 32766 is 32767/0 and frame 32767 is 1/1. As left is never 0, a ramp frame cannot
        // be mistaken for silence. The right value fits sixteen bits for about six hours of audio.
        return {static_cast<std::int16_t>(k % 32767 + 1), static_cast<std::int16_t>(k / 32767)};
    }
    // Inverse of ramp. A pair that the ramp cannot produce gives nullopt, which the recording
    // check treats as a failure.
    static std::optional<std::uint64_t> ramp_index(std::int16_t left, std::int16_t right) {
        if (left <= 0 || right < 0)
            return std::nullopt;
        // 1/1 gives 1 * 32767 + 1 - 1 = 32767, the index it was made from.
        return static_cast<std::uint64_t>(right) * 32767 + static_cast<std::uint64_t>(left) - 1;
    }

  private:
    void run(std::stop_token stop) {
        MulticastTestSender sender(kGroup, kPort);
        const auto start = Clock::now();
        std::uint64_t k = 0;
        // Both buses share one sequence: the cue gets 1, 3, 5 and the monitor 2, 4, 6. The
        // expected drops=0 holds only if the relay does not take the gaps within one bus for loss.
        std::uint32_t seq = 0;
        while (!stop.stop_requested()) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            // 48 frames per millisecond on top of the cushion: after 10 ms, 24000 + 480 = 24480
            // are due. Multiplying before dividing keeps parts of a millisecond, and counting from
            // `start` lets a late wake-up catch up instead of slowing the stream.
            const std::uint64_t due =
                kCushionFrames + static_cast<std::uint64_t>(elapsed.count()) * 48 / 1000;
            // A few datagrams per step keep the relay's socket buffer from
            // overflowing while the cushion goes out.
            for (int i = 0; i < 4 && k < due; ++i) {
                std::vector<StereoFrame> cue;
                for (std::size_t f = 0; f < kFramesPerDatagram; ++f)
                    cue.push_back(ramp(k + f));
                k += kFramesPerDatagram;
                sender.send(mc_audio(kCue, ++seq, cue));
                // The marker goes out from the beginning, although the cue is assigned first. A
                // marker frame recorded before the switch would show that the relay mixes up the
                // buses.
                sender.send(mc_audio(kMonitor, ++seq,
                                     std::vector<StereoFrame>(kFramesPerDatagram, kMarker)));
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    // Its destructor requests a stop and joins, so leaving the feeder's scope ends the audio; the
    // loop sees the request after its 2 ms sleep.
    std::jthread thread_;
};

TEST_F(MulticastSessionTest, PlaysTheAssignedBusWithTheMixersDelays) {
    // The quote must be escaped in the relay's JSON, and the two-byte UTF-8 letter must pass
    // through unchanged. -v turns on the statistics lines checked below.
    auto relay = start_relay({"--name", "stu\"dio-\xC3\xA9", "--buffer-ms", "200", "-v"});
    auto reg = listen_for(R"({"op":"register_relay")", 5s);
    ASSERT_TRUE(reg) << relay.err();
    EXPECT_EQ(reg->text, "{\"op\":\"register_relay\",\"name\":\"stu\\\"dio-\xC3\xA9\"}");
    mixer_.reply(R"({"op":"welcome","bus":"cue","delay_ms":120})");
    ASSERT_TRUE(relay.wait_for_err(
        "INFO  tolvane_relay::control] multicast control: registered (bus=cue, delay_ms=120)\n",
        2s))
        << relay.err();
    // The first heartbeat follows the output start and the receive worker:
    // from here on the mixer's audio is played, not queued.
    ASSERT_TRUE(listen_for(R"({"op":"relay_heartbeat")", 2s));
    const auto started = Clock::now();
    {
        AudioFeeder feeder;
        listen(1500ms);
        // These commands name "someone" rather than this relay and must still take effect. The
        // half millisecond shows that delays are not rounded to whole milliseconds.
        mixer_.reply(R"({"op":"set_session_delay","name":"someone","delay_ms":35.5})");
        ASSERT_TRUE(relay.wait_for_err(
            "INFO  tolvane_relay::control] multicast control: delay set to 35.5 ms\n", 1s));
        listen(1000ms);
        mixer_.reply(R"({"op":"set_session_delay","name":"someone","delay_ms":0})");
        ASSERT_TRUE(relay.wait_for_err("multicast control: delay set to 0 ms\n", 1s));
        listen(1000ms);
        mixer_.reply(R"({"op":"set_relay_assignment","name":"someone","feed":"monitor"})");
        ASSERT_TRUE(relay.wait_for_err(
            "INFO  tolvane_relay::control] multicast control: bus assigned to monitor\n", 1s));
        listen(1000ms);
        // The feeder is still sending here, so the shutdown cannot be confused with a session that
        // ends for lack of audio.
        relay.signal(SIGINT);
        ASSERT_TRUE(listen_for(R"({"op":"relay_bye")", 1500ms)) << relay.err();
    }
    // Taken before waiting for the exit, so that the expected number of statistics lines does not
    // grow with the time the process needs to end.
    const auto ran = Clock::now() - started;
    ASSERT_EQ(relay.wait(3s), 0) << relay.err();
    const std::string err = relay.err();
    EXPECT_NE(err.find("INFO  tolvane_relay] Ctrl-C received, shutting down\n"), std::string::npos);
    EXPECT_NE(err.find("INFO  tolvane_relay] bye\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("stale"), std::string::npos) << err;

    // No reconnect: one registration, one bye with the same name.
    EXPECT_EQ(heard_with(R"({"op":"register_relay")").size(), 1u);
    const auto byes = heard_with(R"({"op":"relay_bye")");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].text, "{\"op\":\"relay_bye\",\"name\":\"stu\\\"dio-\xC3\xA9\"}");

    // Heartbeats: the first at once, then one every 2 s.
    const auto beats = heard_with(R"({"op":"relay_heartbeat")");
    // The listening periods alone add up to 4.5 s after the first beat, which leaves room for
    // beats at about 0, 2 and 4 s.
    ASSERT_GE(beats.size(), 3u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].text, "{\"op\":\"relay_heartbeat\",\"name\":\"stu\\\"dio-\xC3\xA9\"}");
        if (i > 0) {
            EXPECT_GE(seconds(beats[i].at - beats[i - 1].at), 1.95);
            EXPECT_LE(seconds(beats[i].at - beats[i - 1].at), 2.4);
        }
    }

    // One statistics line a second.
    const std::string out = relay.out();
    // The zeros are part of the pattern, so a single dropped datagram or a full ring in any second
    // fails the match.
    const std::regex line(R"(\[mc-stat\] (\d+) pps  drops=0  ring_full_samples=0)");
    std::size_t lines = 0;
    std::uint64_t steady = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        const auto nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << out;
        std::smatch m;
        const std::string text = out.substr(pos, nl - pos);
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        // The third line lies well past the opening burst, whose 50 extra datagrams would inflate
        // the rate.
        if (lines == 2)
            steady = std::stoull(m[1]);
        ++lines;
        pos = nl + 1;
    }
    // The bounds allow for a partial second at either end: a run of 4.6 s accepts 3 to 6 lines.
    EXPECT_GE(lines, static_cast<std::size_t>(seconds(ran)) - 1) << out;
    EXPECT_LE(lines, static_cast<std::size_t>(seconds(ran)) + 2) << out;
    // The feeder sends 200 datagrams a second over both buses, so about 100 means that the
    // statistic counts the assigned bus alone.
    EXPECT_NEAR(static_cast<double>(steady), 100.0, 20.0) << out;

    // The sink: silence, then the cue ramp at the welcome's delay, then at
    // 35.5 ms, then undelayed, each stretch continuous (a constant distance
    // between recorded frame and ramp frame); the monitor marker only after
    // the switch.
    auto rec = read_recording(alsa_.recording_path("default"));
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->format, "FLOAT_LE");
    ASSERT_EQ(rec->channels, 2u);
    ASSERT_EQ(rec->rate, 48000u);
    struct Run {
        std::int64_t offset;
        std::size_t frames;
    };
    std::vector<Run> runs;
    std::optional<std::size_t> last_ramp, first_marker;
    std::size_t markers = 0;
    for (std::size_t r = 0; r < rec->frames(); ++r) {
        // Scaling by 2 to the power of 15 is exact in float, so untouched 16-bit samples come back
        // as whole numbers. A fraction would reveal a gain or resampling.
        const float l = rec->f32[2 * r] * 32768.0f;
        const float rr = rec->f32[2 * r + 1] * 32768.0f;
        ASSERT_EQ(l, std::trunc(l)) << "frame " << r;
        const auto left = static_cast<std::int16_t>(l);
        const auto right = static_cast<std::int16_t>(rr);
        // Silence inside a stretch is still noticed: it advances r but not k, so the next ramp
        // frame has a larger offset and opens a new run.
        if (left == 0 && right == 0)
            continue;
        if (left == AudioFeeder::kMarker.left && right == AudioFeeder::kMarker.right) {
            ++markers;
            first_marker = first_marker.value_or(r);
            continue;
        }
        auto k = AudioFeeder::ramp_index(left, right);
        // Nothing but silence, marker and ramp may be recorded; a blend of two frames or buses
        // would usually fail here or break the run.
        ASSERT_TRUE(k) << "frame " << r << " holds " << left << "/" << right;
        last_ramp = r;
        // While the first cushion arrives, the output's first buffer may
        // take part of it and pad the rest with silence.
        if (*k < AudioFeeder::kCushionFrames)
            continue;
        // How many frames later than its ramp index a frame was played. More delay means a larger
        // offset, and a lost or repeated frame changes it by one.
        const auto offset = static_cast<std::int64_t>(r) - static_cast<std::int64_t>(*k);
        if (runs.empty() || runs.back().offset != offset)
            runs.push_back({offset, 0});
        ++runs.back().frames;
    }
    std::string stretches;
    for (const auto& run : runs)
        stretches += " offset " + std::to_string(run.offset) + " x" + std::to_string(run.frames);
    ASSERT_EQ(runs.size(), 3u) << "the ramp was not played in three continuous stretches:"
                               << stretches << "\n"
                               << out;
    // 120 ms * 48 frames = 5760, and below 35.5 * 48 = 1704. Differences are compared because each
    // offset also contains the unknown silence before playback began.
    EXPECT_EQ(runs[0].offset - runs[2].offset, 5760);
    EXPECT_EQ(runs[1].offset - runs[2].offset, 1704);
    // 1.5 s are 72000 frames; without the 24000 skipped and the 5760 of delay about 42000 remain,
    // so the bound tolerates a slow start.
    EXPECT_GT(runs[0].frames, 20000u);
    EXPECT_GT(runs[1].frames, 35000u);
    ASSERT_TRUE(first_marker);
    // last_ramp is set here, because the three runs asserted above can only come from ramp frames.
    EXPECT_GT(*first_marker, *last_ramp);
    // Even if the queued half second of cue plays out after the switch, about 24000 of the last
    // second's 48000 frames are left for the marker.
    EXPECT_GT(markers, 20000u);
}

TEST_F(MulticastSessionTest, SilenceEndsTheSessionAndASilentMixerFailsRegistration) {
    auto relay = start_relay();
    auto reg = listen_for(R"({"op":"register_relay")", 5s);
    ASSERT_TRUE(reg) << relay.err();
    mixer_.reply(R"({"op":"welcome","bus":"cue","delay_ms":0})");
    const auto welcomed = Clock::now();
    // No pong is sent during this wait, yet no_control must be false: about three seconds without
    // a control message do not make the control plane stale.
    ASSERT_TRUE(relay.wait_for_err(
        "WARN  tolvane_relay] multicast session stale (no_audio=true, no_control=false)\n", 5s))
        << relay.err();
    const double stale_after = seconds(Clock::now() - welcomed);
    EXPECT_GE(stale_after, 3.0);
    EXPECT_LE(stale_after, 4.0);
    ASSERT_TRUE(
        relay.wait_for_err("WARN  tolvane_relay] multicast session stale, reconnecting\n", 1s));
    ASSERT_TRUE(
        relay.wait_for_err("INFO  tolvane_relay] multicast reconnect attempt 2 in 2s\n", 1s));
    const auto announced = Clock::now();
    // A session that went stale still says goodbye, unlike an attempt that never got its welcome.
    EXPECT_TRUE(listen_for(R"({"op":"relay_bye")", 1s));

    // The second attempt registers again after its back-off; this time the
    // mixer keeps quiet.
    auto again = listen_for(R"({"op":"register_relay")", 3s);
    ASSERT_TRUE(again) << relay.err();
    EXPECT_NEAR(seconds(again->at - announced), 2.0, 0.3);
    // The missing answer surfaces as the system's text for EAGAIN, which a socket receive reports
    // when its timeout expires, here after 5 s.
    ASSERT_TRUE(relay.wait_for_err(
        "WARN  tolvane_relay] multicast session error: registering on control plane: receiving "
        "Welcome: Resource temporarily unavailable\n",
        7s))
        << relay.err();
    EXPECT_NEAR(seconds(Clock::now() - again->at), 5.0, 0.4);
    ASSERT_TRUE(relay.wait_for_err("multicast reconnect attempt 3 in 4s\n", 1s));

    // Ctrl-C during the back-off ends the command at once.
    relay.signal(SIGINT);
    const auto interrupted = Clock::now();
    ASSERT_TRUE(relay.wait_for_err("INFO  tolvane_relay] bye\n", 1s));
    // About four seconds of back-off were still to run, so a relay that slept through them would
    // miss this bound by far.
    EXPECT_LT(seconds(Clock::now() - interrupted), 0.4);
    EXPECT_EQ(relay.wait(2s), 0);
    EXPECT_EQ(heard_with(R"({"op":"register_relay")").size(), 2u);
    EXPECT_EQ(heard_with(R"({"op":"relay_bye")").size(), 1u) << "no bye after a failed attempt";
}

TEST_F(MulticastSessionTest, BusOffNeedsNoAudioAndBadJsonIsSkipped) {
    auto relay = start_relay({"--name", "r"});
    ASSERT_TRUE(listen_for(R"({"op":"register_relay")", 5s)) << relay.err();
    mixer_.reply(R"({"op":"welcome","bus":"off","delay_ms":0})");
    ASSERT_TRUE(relay.wait_for_err("multicast control: registered (bus=off, delay_ms=0)\n", 2s));
    // Not valid JSON. The delay command that follows proves that the session goes on after the
    // warning.
    mixer_.reply("{oops");
    ASSERT_TRUE(
        relay.wait_for_err("WARN  tolvane_relay::control] multicast control: parse error: ", 1s));
    mixer_.reply(R"({"op":"set_session_delay","name":"r","delay_ms":12.5})");
    ASSERT_TRUE(relay.wait_for_err("multicast control: delay set to 12.5 ms\n", 1s)) << relay.err();
    // Longer than the 3 s after which missing audio ends a session on the cue bus, with heartbeats
    // answered so that the control side stays alive.
    listen(3600ms);
    EXPECT_EQ(relay.err().find("stale"), std::string::npos) << relay.err();

    relay.signal(SIGINT);
    const auto interrupted = Clock::now();
    auto bye = listen_for(R"({"op":"relay_bye")", 1500ms);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->text, R"({"op":"relay_bye","name":"r"})");
    EXPECT_LT(seconds(bye->at - interrupted), 1.0);
    EXPECT_EQ(relay.wait(2s), 0);
    EXPECT_NE(relay.err().find("INFO  tolvane_relay] bye\n"), std::string::npos);
    EXPECT_EQ(relay.out(), "") << "no statistics without -v";
}

// Texts the mixer chose are shown escaped where echoed; a received message
// shown as JSON is the JSON that came, whole, its own escapes not doubled.
TEST_F(MulticastSessionTest, LogLinesShowTheMixersTextsAsTheyCame) {
    auto relay = start_relay({"--name", "r"});
    ASSERT_TRUE(listen_for(R"({"op":"register_relay")", 5s)) << relay.err();
    // The bus decodes to q, quote, t, backslash and the escape character. The log leaves the quote
    // alone, doubles the backslash and writes the control character as \x1b.
    mixer_.reply(R"({"op":"welcome","bus":"q\"t\\\u001b","delay_ms":0})");
    ASSERT_TRUE(
        relay.wait_for_err("INFO  tolvane_relay::control] multicast control: "
                           R"(registered (bus=q"t\\\x1b, delay_ms=0))"
                           "\n",
                           2s))
        << relay.err();
    const std::string tail(100, 'x');
    mixer_.reply(R"({"op":"welcome","bus":"q\"t\\ )"
                 "\xE2\x80\xAE" +
                 tail + R"(","delay_ms":5})");
    ASSERT_TRUE(
        relay.wait_for_err("INFO  tolvane_relay::control] multicast control: received "
                           R"({"op":"welcome","bus":"q\"t\\ \u202e)" +
                               tail + R"(","delay_ms":5.0})" + "\n",
                           2s))
        << relay.err();

    // Bus "q..." expects audio: the session goes stale, and the next
    // registration is answered with another command.
    auto again = listen_for(R"({"op":"register_relay")", 7s);
    ASSERT_TRUE(again) << relay.err();
    mixer_.reply(R"({"op":"set_relay_assignment","name":"q\"t\\","feed":"off"})");
    ASSERT_TRUE(
        relay.wait_for_err("WARN  tolvane_relay::control] unexpected response to "
                           R"(RegisterRelay: {"op":"set_relay_assignment",)"
                           R"("name":"q\"t\\","feed":"off"})"
                           "\n",
                           2s))
        << relay.err();
    relay.signal(SIGINT);
    EXPECT_EQ(relay.wait(3s), 0) << relay.err();
}

// A group address that is not multicast can never be joined: the command
// ends before its first attempt instead of retrying for ever.
TEST_F(MulticastSessionTest, AUnicastGroupEndsTheCommandBeforeAnyAttempt) {
    auto relay = start_relay({}, "127.0.0.2");
    ASSERT_EQ(relay.wait(5s), 1) << relay.err();
    EXPECT_NE(relay.err().find("Error: invalid group address: 127.0.0.2\n\nCaused by:\n    "
                               "127.0.0.2 is not a multicast address\n"),
              std::string::npos)
        << relay.err();
    EXPECT_EQ(relay.err().find("reconnect attempt"), std::string::npos) << relay.err();
    // The relay has exited, so anything it sent over loopback is already queued and a poll without
    // waiting is enough.
    EXPECT_FALSE(mixer_.receive(0ms)) << "the group is checked before the mixer is contacted";
}

TEST_F(MulticastSessionTest, BadArgumentsFailBeforeAnySocket) {
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    // Port 65536 does not fit sixteen bits and is reported without a cause, like a missing port.
    // Port 0 and the bracketed IPv6 address are recognised and refused with a specific cause.
    const Case cases[] = {
        {{"--group-addr", "239.0.0.256"},
         "Error: invalid group address: 239.0.0.256\n\nCaused by:\n    invalid IPv4 address "
         "syntax\n"},
        {{"--group-addr", "239.000.000.001x"},
         "Error: invalid group address: 239.000.000.001x\n\nCaused by:\n    invalid IPv4 address "
         "syntax\n"},
        {{"--control-server", "127.0.0.1"}, "Error: invalid control server: 127.0.0.1\n"},
        {{"--control-server", "127.0.0.1:65536"},
         "Error: invalid control server: 127.0.0.1:65536\n"},
        {{"--group-addr", "192.0.2.1"},
         "Error: invalid group address: 192.0.2.1\n\nCaused by:\n    192.0.2.1 is not a "
         "multicast address\n"},
        {{"--control-server", "[::1]:19997"},
         "Error: invalid control server: [::1]:19997\n\nCaused by:\n    IPv6 addresses are "
         "not supported\n"},
        {{"--control-server", "127.0.0.1:0"},
         "Error: invalid control server: 127.0.0.1:0\n\nCaused by:\n    port 0 cannot be "
         "reached\n"},
        {{"--group-port", "0"},
         "Error: invalid group port\n\nCaused by:\n    port 0 cannot be reached\n"},
        {{"--source", "10.0.0"},
         "Error: invalid source address: 10.0.0\n\nCaused by:\n    invalid IPv4 address "
         "syntax\n"},
    };
    for (const auto& c : cases) {
        // Built without start_relay, which always passes its own server, group and port beside the
        // option under test.
        std::vector<std::string> args{"connect-multicast"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto relay = Process::run(relay_binary(), args, alsa_.env(), 5s);
        EXPECT_EQ(relay.status(), 1) << c.report;
        EXPECT_NE(relay.err().find(c.report), std::string::npos) << relay.err();
        // Session errors and stale sessions are logged with these words, so their absence
        // indicates that no attempt was made.
        EXPECT_EQ(relay.err().find("multicast session"), std::string::npos) << relay.err();
    }
}

}  // namespace
}  // namespace tolvane::testing
