#pragma once

#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim_test_support.hpp"
#include "support/alsa_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"
#include "wav_bytes.hpp"

// Helpers of the end-to-end tests of `--adaptive`: the relay plays the
// simulator's audio into a paced test sink that logs when each frame is
// heard; the tests read the relay's JSON stats, the recording and the
// simulator's marker send times.
namespace tolvane::sim::testing {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr double kToneHz = 440.0;
inline constexpr double kToneAmplitude = 0.5;

// The default target, and one with slack. A busy or virtual machine keeps
// the output thread or the sender off the CPU for a few milliseconds now and
// then; at 10 ms that is enough for the device or the queue to under-run,
// and the latency is up by as much until the resampler has taken it back (at
// most 1 ms a second). At 40 ms such stalls are absorbed. Checks of every
// reading and of under-runs use the target with slack, and even there leave
// the machine a rare stall (see kStallAftermathS).
inline constexpr double kDefaultTargetMs = 10.0;
inline constexpr double kSlackTargetMs = 40.0;

// The marked signal: a 440 Hz tone at half scale, looped every 250 ms (110
// whole periods, so the loop is seamless), with a pulse to 0.95 that blends
// in and out of the tone over 2 ms around frame kPulseCentre of each loop.
// The simulator's own marker (four alternating full-scale frames at frame 0
// of the loop, as --marker-every 250 aligns them) sits at the Nyquist
// frequency, which the relay's resampler filters away; the pulse is slow
// enough to pass it unchanged and tells where each marker is heard.
inline constexpr std::uint32_t kMarkerEveryMs = 250;
inline constexpr std::size_t kLoopFrames = kRate * kMarkerEveryMs / 1000;
inline constexpr std::size_t kPulseCentre = 120;
inline constexpr std::size_t kPulseHalfWidth = 48;
inline constexpr double kPulsePeak = 0.95;

inline std::string marked_tone_wav(const tolvane::testing::TempDir& dir) {
    std::vector<std::int16_t> samples;
    for (std::size_t k = 0; k < kLoopFrames; ++k) {
        const double tone = kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz *
                                                      static_cast<double>(k) / kRate);
        const double from_centre =
            std::fabs(static_cast<double>(k) - static_cast<double>(kPulseCentre));
        const double w =
            from_centre < kPulseHalfWidth
                ? 0.5 * (1 + std::cos(std::numbers::pi * from_centre / kPulseHalfWidth))
                : 0.0;
        const auto s =
            static_cast<std::int16_t>(std::lround(32767 * (tone * (1 - w) + kPulsePeak * w)));
        samples.push_back(s);
        samples.push_back(s);
    }
    const auto bytes = WavBytes().fmt(1, 2, kRate, 16).data(samples).bytes();
    dir.write("marked.wav", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return dir.file("marked.wav").string();
}

inline std::int64_t monotonic_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One `--stats json` line of an adaptive relay.
struct LatencyReading {
    double at_s = 0;  // CLOCK_MONOTONIC
    double target_ms = 0;
    double queued_ms = 0;
    double ratio_ppm = 0;
    std::uint64_t underruns = 0;  // the device under-ran
    std::uint64_t lost = 0;       // datagrams missing from the sequence
    std::uint64_t concealments = 0;
    std::uint64_t late_concealments = 0;  // of them, the datagram came after all
    std::uint64_t concealed_frames = 0;
    std::uint64_t late_datagrams = 0;  // came after their frames played: dropped
    std::uint64_t dropped_frames = 0;
    std::uint64_t silences = 0;  // the stream counted as stopped
};

// The number after "key": inside the object that follows "object": in
// `line` (the whole line when `object` is empty); nullopt when absent.
inline std::optional<double> json_number(std::string_view line, std::string_view object,
                                         std::string_view key) {
    std::size_t from = 0, to = line.size();
    if (!object.empty()) {
        from = line.find("\"" + std::string(object) + "\":{");
        if (from == std::string_view::npos)
            return std::nullopt;
        to = line.find('}', from);
    }
    const std::string needle = "\"" + std::string(key) + "\":";
    const std::size_t at = line.find(needle, from);
    if (at == std::string_view::npos || at > to)
        return std::nullopt;
    std::istringstream in{std::string(line.substr(at + needle.size()))};
    double v = 0;
    if (!(in >> v))
        return std::nullopt;
    return v;
}

// The readings of the relay's standard output; a line without a "latency"
// object fails the test (the relay was not adaptive).
inline std::vector<LatencyReading> latency_readings(const std::string& out) {
    std::vector<LatencyReading> readings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto field = [&](std::string_view object, std::string_view key) {
            const auto v = json_number(line, object, key);
            if (!v)
                ADD_FAILURE() << "no " << object << "." << key << " in " << line;
            return v.value_or(0);
        };
        const auto count = [&](std::string_view object, std::string_view key) {
            return static_cast<std::uint64_t>(field(object, key));
        };
        readings.push_back({.at_s = field("", "monotonic_s"),
                            .target_ms = field("latency", "target_ms"),
                            .queued_ms = field("latency", "queued_ms"),
                            .ratio_ppm = field("latency", "ratio_ppm"),
                            .underruns = count("latency", "underruns"),
                            .lost = count("total", "lost"),
                            .concealments = count("latency", "concealments"),
                            .late_concealments = count("latency", "late_concealments"),
                            .concealed_frames = count("latency", "concealed_frames"),
                            .late_datagrams = count("latency", "late_datagrams"),
                            .dropped_frames = count("latency", "dropped_frames"),
                            .silences = count("latency", "silences")});
    }
    return readings;
}

// The first reading taken at or after `at_ns` (CLOCK_MONOTONIC); nullopt
// (with a failure) when there is none.
inline std::optional<LatencyReading> reading_at(const std::vector<LatencyReading>& readings,
                                                std::int64_t at_ns) {
    for (const auto& r : readings)
        if (r.at_s * 1e9 >= static_cast<double>(at_ns))
            return r;
    ADD_FAILURE() << "no stats line after " << static_cast<double>(at_ns) / 1e9 << " s";
    return std::nullopt;
}

// The "marker K T" lines of the simulator's output: T for each K.
inline std::vector<std::int64_t> marker_send_times(const std::string& sim_out) {
    std::vector<std::int64_t> sent;
    std::istringstream lines(sim_out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word;
        std::uint64_t k = 0;
        std::int64_t t = 0;
        if (fields >> word >> k >> t && word == "marker" && k == sent.size())
            sent.push_back(t);
    }
    return sent;
}

// When recording frame `frame` was heard (CLOCK_MONOTONIC ns), from the
// sink's per-period log; nullopt past the last whole period.
inline std::optional<std::int64_t> heard_at(const std::vector<tolvane::testing::HeardMark>& heard,
                                            std::uint64_t frame, std::uint32_t rate) {
    const auto next = std::upper_bound(
        heard.begin(), heard.end(), frame,
        [](std::uint64_t f, const tolvane::testing::HeardMark& m) { return f < m.frame; });
    if (next == heard.begin() || next == heard.end())
        return std::nullopt;
    const auto& period = *std::prev(next);
    return static_cast<std::int64_t>(period.monotonic_ns) +
           static_cast<std::int64_t>((frame - period.frame) * 1'000'000'000 / rate);
}

// The recording frame heard first at or after `at_ns`; the recording's end
// when none was.
inline std::size_t frame_heard_at(const std::vector<tolvane::testing::HeardMark>& heard,
                                  std::int64_t at_ns, std::size_t frames) {
    for (const auto& m : heard)
        if (static_cast<std::int64_t>(m.monotonic_ns) >= at_ns)
            return std::min<std::size_t>(m.frame, frames);
    return frames;
}

// A marker heard: its send time and its send-to-heard latency.
struct HeardMarker {
    std::int64_t heard_ns = 0;
    double latency_ms = 0;
};

// The pulses of the marked signal on channel `left` of a 48 kHz recording,
// each matched to the latest marker sent before it was heard. The signal is
// smoothed over 16 frames first, which leaves the tone below 0.5 and the
// pulse above 0.9.
inline std::vector<HeardMarker> heard_markers(const std::vector<float>& left,
                                              const std::vector<tolvane::testing::HeardMark>& heard,
                                              const std::vector<std::int64_t>& sent) {
    constexpr std::size_t kSmooth = 16;
    constexpr float kThreshold = 0.75f;
    std::vector<float> smooth(left.size(), 0.0f);
    double sum = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        sum += left[i];
        if (i >= kSmooth)
            sum -= left[i - kSmooth];
        if (i >= kSmooth)
            smooth[i - kSmooth / 2] = static_cast<float>(sum / kSmooth);
    }
    std::vector<HeardMarker> out;
    for (std::size_t i = 0; i < smooth.size(); ++i) {
        if (smooth[i] <= kThreshold)
            continue;
        const std::size_t end = std::min(smooth.size(), i + 2 * kPulseHalfWidth);
        const auto peak = static_cast<std::size_t>(
            std::max_element(smooth.begin() + static_cast<std::ptrdiff_t>(i),
                             smooth.begin() + static_cast<std::ptrdiff_t>(end)) -
            smooth.begin());
        i = peak + kLoopFrames / 2;  // one pulse per loop
        const auto h = heard_at(heard, peak, kRate);
        if (!h)
            continue;
        const auto after = std::upper_bound(sent.begin(), sent.end(), *h);
        if (after == sent.begin())
            continue;
        const double pulse_ns = static_cast<double>(kPulseCentre) * 1e9 / kRate;
        out.push_back({*h, (static_cast<double>(*h - *std::prev(after)) - pulse_ns) / 1e6});
    }
    return out;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The latencies of the markers heard within [from_ns, to_ns).
inline std::vector<double> latencies_between(const std::vector<HeardMarker>& markers,
                                             std::int64_t from_ns, std::int64_t to_ns) {
    std::vector<double> out;
    for (const auto& m : markers)
        if (m.heard_ns >= from_ns && m.heard_ns < to_ns)
            out.push_back(m.latency_ms);
    return out;
}

// The largest sample-to-sample step of `x` within [from, to).
inline float largest_step(const std::vector<float>& x, std::size_t from, std::size_t to) {
    float largest = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
    return largest;
}

// The longest run of frames of `x` within [from, to) below -60 dBFS.
inline std::size_t longest_silence(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::size_t run = 0, longest = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        run = std::fabs(x[i]) < 1e-3f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Runs of silence longer than `frames` in x[from, to).
inline std::size_t silences_longer_than(const std::vector<float>& x, std::size_t from,
                                        std::size_t to, std::size_t frames) {
    std::size_t run = 0, runs = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        run = std::fabs(x[i]) < 1e-3f ? run + 1 : 0;
        runs += run == frames + 1 ? 1 : 0;
    }
    return runs;
}

// The largest step a tone of `amplitude` and `hz` takes at `rate`.
inline double natural_step(double amplitude, double hz, double rate) {
    return amplitude * 2 * std::sin(std::numbers::pi * hz / rate);
}

enum class Command { connect, connect_multicast };

// The simulator and an adaptive relay playing its audio into a test sink
// that logs what is heard when. Multicast needs a private network namespace.
class AdaptivePlay {
  public:
    // `shaping`: more options of the simulator (--ppm, --stall-at-ms, ...);
    // `wav`: the audio to send (the simulator's 440 Hz tone when empty),
    // marked every 250 ms when given; `target_ms` or `buffer_ms`: the relay's
    // --buffer-ms (a number or auto[:MIN-MAX]); `device_ppm`: how fast the
    // sink's clock runs; `relay_options`: more options of the relay.
    AdaptivePlay(Command command, double target_ms, const std::vector<std::string>& shaping,
                 const std::string& wav, double device_ppm = 0,
                 const std::vector<std::string>& relay_options = {})
        : AdaptivePlay(command, fmt_ms(target_ms), shaping, wav, device_ppm, relay_options) {}
    AdaptivePlay(Command command, const std::string& buffer_ms,
                 const std::vector<std::string>& shaping, const std::string& wav,
                 double device_ppm = 0, const std::vector<std::string>& relay_options = {})
        : command_(command),
          target_ms_(buffer_ms.starts_with("auto") ? NAN : std::stod(buffer_ms)),
          alsa_({tolvane::testing::SinkDevice{.name = "default",
                                              .description = "Test sink",
                                              .rate_ppm = device_ppm,
                                              .log_heard = true}}) {
        const std::string control = "127.0.0.1:" + std::to_string(free_udp_port());
        std::vector<std::string> sim_args, relay_args;
        if (command == Command::connect) {
            sim_args = {"broadcast", "--listen", control};
            if (wav.empty())
                sim_args.insert(sim_args.end(), {"--tone", "440"});
            else
                sim_args.insert(sim_args.end(), {"--wav", wav});
            relay_args = {"connect", "--server", control};
        } else {
            const std::string port = std::to_string(free_udp_port());
            sim_args = {"mixer",
                        "--control",
                        control,
                        "--group",
                        "239.5.5.11:" + port,
                        "--bus",
                        "main=" + (wav.empty() ? "tone:440" : "wav:" + wav),
                        "--delay-ms",
                        "0"};
            relay_args = {"connect-multicast", "--control-server", control, "--group-addr",
                          "239.5.5.11",        "--group-port",     port};
        }
        if (!wav.empty())
            sim_args.insert(sim_args.end(), {"--marker-every", std::to_string(kMarkerEveryMs)});
        sim_args.insert(sim_args.end(), shaping.begin(), shaping.end());
        relay_args.insert(relay_args.end(), {"--name", "adaptive", "--adaptive", "--stats", "json",
                                             "--buffer-ms", buffer_ms});
        relay_args.insert(relay_args.end(), relay_options.begin(), relay_options.end());

        tolvane::testing::EnvChanges env{{"TOLVANE_LOG", std::nullopt},
                                         {"TOLVANE_LOG_STYLE", std::nullopt}};
        sim_.emplace(Process::start(sim_binary(), sim_args, env));
        // A simulator still starting when the relay registers may answer a
        // REGISTER only after the relay has sent the next one, and then
        // streams the second session while the relay plays the first.
        sim_ready_ = sim_->wait_for_err(
            command == Command::connect ? "broadcaster on" : "commands on standard input", 10s);
        for (const auto& [k, v] : alsa_.env())
            env[k] = v;
        relay_.emplace(Process::start(tolvane::testing::relay_binary(), relay_args, env));
    }

    // Waits for the relay to open the device; false (with the logs) after
    // 10 s. The time it did is the run's start.
    ::testing::AssertionResult started() {
        if (!sim_ready_)
            return ::testing::AssertionFailure() << "the simulator never started:\n" << sim_->err();
        if (!relay_->wait_for_err("output:", 10s))
            return ::testing::AssertionFailure() << "the relay never played:\n"
                                                 << relay_->err() << "\nsimulator:\n"
                                                 << sim_->err();
        // A machine too busy to answer the first REGISTER within its 2 s
        // answers it after the relay has sent the next: the relay plays the
        // first session while the simulator streams the second. The relay
        // registers again once its session has been silent for 3 s (and the
        // back-off), and the run starts from there.
        if (command_ == Command::connect &&
            relay_->err().find("register recv:") != std::string::npos &&
            sim_->wait_for_err("registered again", 5s) && !relay_->wait_for_err("output:", 20s, 2))
            return ::testing::AssertionFailure()
                   << "the relay never played the simulator's second session:\n"
                   << relay_->err() << "\nsimulator:\n"
                   << sim_->err();
        start_ns_ = monotonic_now_ns();
        return ::testing::AssertionSuccess();
    }

    // The fixed target (NaN with auto).
    double target_ms() const { return target_ms_; }
    std::int64_t start_ns() const { return start_ns_; }

    // Ends both with Ctrl-C; each must exit with 0.
    void stop() {
        stop_ns_ = monotonic_now_ns();
        relay_->signal(SIGINT);
        EXPECT_EQ(relay_->wait(5s), 0) << relay_->err();
        sim_->signal(SIGINT);
        EXPECT_EQ(sim_->wait(5s), 0) << sim_->err();
        EXPECT_EQ(relay_->err().find("Error"), std::string::npos) << relay_->err();
    }

    // When stop() was called: what was heard after it may be cut short.
    std::int64_t stop_ns() const { return stop_ns_; }

    const Process& relay() const { return *relay_; }
    const Process& sim() const { return *sim_; }
    std::vector<LatencyReading> readings() const { return latency_readings(relay_->out()); }
    std::optional<tolvane::testing::Recording> recording() const {
        return tolvane::testing::read_recording(alsa_.recording_path("default"));
    }
    std::vector<tolvane::testing::HeardMark> heard() const {
        return tolvane::testing::read_heard_log(alsa_.heard_log_path("default"));
    }

  private:
    static std::string fmt_ms(double ms) {
        std::ostringstream out;
        out << ms;
        return out.str();
    }

    Command command_;
    double target_ms_;
    tolvane::testing::AlsaTestConfig alsa_;
    std::optional<Process> sim_;
    bool sim_ready_ = false;
    std::optional<Process> relay_;
    std::int64_t start_ns_ = 0;
    std::int64_t stop_ns_ = 0;
};

// The machine's share of a run. A busy machine stalls the output thread or
// the sender now and then beyond the slack of the target: the device
// under-runs, the relay skips what it would have played meanwhile, and its
// filtered latency takes a window or two to show it. Under-runs are allowed
// one per 10 s, and what follows one for 2 s is not held to the target; a
// relay that loses its hold on its own does it more often or for longer.
inline constexpr double kStallAftermathS = 2.0;

// A sanitized relay is many times slower on its output thread: at a 10 ms
// target its device runs dry far more often than a machine stall explains,
// so the checks of under-runs, clicks and silence hold only for a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Whether time `t_s` (CLOCK_MONOTONIC s) falls within the aftermath of an
// under-run, which happened between two readings.
inline bool disturbed_at(const std::vector<LatencyReading>& readings, double t_s) {
    for (std::size_t i = 1; i < readings.size(); ++i)
        if (readings[i].underruns != readings[i - 1].underruns && readings[i - 1].at_s < t_s &&
            readings[i].at_s >= t_s - kStallAftermathS)
            return true;
    return false;
}

// The readings from `from_ns` on: at most the machine's share of under-runs,
// every reading outside their aftermath within 1 ms of the target, and
// frames dropped only in an aftermath. The relay's stats in the message.
inline void expect_settled(const std::vector<LatencyReading>& readings, std::int64_t from_ns,
                           double target_ms, const std::string& out) {
    const auto first = reading_at(readings, from_ns);
    ASSERT_TRUE(first);
    const LatencyReading& last = readings.back();
    EXPECT_LE(last.underruns - first->underruns,
              static_cast<std::uint64_t>(std::ceil((last.at_s - first->at_s) / 10.0)))
        << out;
    std::size_t quiet = 0;
    for (std::size_t i = 1; i < readings.size(); ++i) {
        const LatencyReading& r = readings[i];
        if (r.at_s <= first->at_s || disturbed_at(readings, r.at_s))
            continue;
        ++quiet;
        EXPECT_NEAR(r.queued_ms, target_ms, 1.0) << "at " << r.at_s << " s\n" << out;
        EXPECT_EQ(r.dropped_frames, readings[i - 1].dropped_frames) << "at " << r.at_s << " s\n"
                                                                    << out;
    }
    EXPECT_GE(quiet, 1u) << out;
}

// A steady stream after its first second: the markers heard at the target
// latency (their median within `bound_ms`) and the tone at 440 Hz on both
// channels alike. With `strict` (at a target with slack), also the relay's
// own readings settled at the target (see expect_settled).
inline void expect_steady_play(const AdaptivePlay& play, double bound_ms, bool strict) {
    const double target = play.target_ms();
    const std::int64_t settled = play.start_ns() + 1'000'000'000;
    const auto readings = play.readings();
    ASSERT_FALSE(readings.empty()) << play.relay().err();
    if (strict)
        expect_settled(readings, settled, target, play.relay().out());

    const auto rec = play.recording();
    ASSERT_TRUE(rec) << "nothing recorded";
    ASSERT_EQ(rec->rate, kRate);
    ASSERT_EQ(rec->channels, 2u);
    const auto left = tolvane::testing::channel_of(*rec, 0);
    const auto markers = heard_markers(left, play.heard(), marker_send_times(play.sim().out()));
    const auto latencies = latencies_between(markers, settled, play.stop_ns());
    const double seconds = static_cast<double>(play.stop_ns() - settled) / 1e9;
    // Four markers a second; one at either end may be cut off.
    EXPECT_GE(static_cast<double>(latencies.size()), 4 * seconds - 2);
    EXPECT_NEAR(median(latencies), target, bound_ms) << ::testing::PrintToString(latencies);

    const auto right = tolvane::testing::channel_of(*rec, 1);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), right.begin())) << "left and right differ";
    const auto hz = tolvane::testing::tone_frequency(
        tolvane::testing::sounding(left, 0.01f, kRate / 100), kRate);
    ASSERT_TRUE(hz);
    EXPECT_NEAR(*hz, kToneHz, 0.5);
}

}  // namespace tolvane::sim::testing
