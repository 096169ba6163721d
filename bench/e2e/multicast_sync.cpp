/*
 * Runs one mixer and two relays on its multicast bus, each relay playing into a test sink whose
 * clock is off in the opposite direction, and measures how far apart the two play each marker. A
 * run starts the mixer, then the relays one after the other, warms up, takes CPU snapshots around
 * a timed window, and stops the processes before it evaluates their output, recordings and heard
 * logs. The latencies of each relay are worked out first, and the offsets are formed from those
 * two series. The figures can then be printed as tables or written as CSV.
 */
#include "e2e/multicast_sync.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "e2e/process_usage.hpp"
#include "e2e/run_support.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::bench {

namespace {

using namespace std::chrono_literals;
using testing::Process;

constexpr const char* kGroup = "239.0.0.1";
constexpr auto kStartTimeout = 5s;
// After the window, markers sent at its very end still reach the sinks.
constexpr auto kTail = 300ms;
// The drift check: the median offset of the first and of the last 10 s.
constexpr std::int64_t kEdgeNs = 10'000'000'000;

// One relay of the pair with its own sink.
struct Listener {
    double ppm = 0;
    // Declared before the relay, so it is destroyed after it: the relay is started with this
    // configuration's environment.
    std::unique_ptr<testing::AlsaTestConfig> alsa;
    std::optional<Process> relay;
    std::optional<ProcessUsage> before;
};

// Both bounds are inclusive. An empty range gives nullopt, because percentile() would return 0 for
// it, which reads like a perfect match.
std::optional<double> median_offset(const std::vector<OffsetPoint>& offsets, std::int64_t from_ns,
                                    std::int64_t to_ns) {
    std::vector<double> in;
    for (const auto& o : offsets)
        if (o.sent_ns >= from_ns && o.sent_ns <= to_ns)
            in.push_back(o.offset_ms);
    if (in.empty())
        return std::nullopt;
    return percentile(std::move(in), 50);
}

std::string ms_or_dash(std::optional<double> v) {
    return v ? fmt::format("{:.3f}", *v) : "-";
}

}  // namespace

Result<SyncFigures> run_multicast_sync(const std::string& relay_bin, const std::string& sim_bin,
                                       const SyncRun& run) {
    // Declared before the mixer, so the directory with the WAV file is removed only after the
    // mixer object is gone.
    const testing::TempDir dir;
    const std::string wav = dir.file("signal.wav").string();
    if (auto st = write_signal_wav(wav); !st)
        return fail(std::move(st.error()));
    auto control = free_udp_port();
    auto group_port = free_udp_port();
    if (!control || !group_port)
        return fail(control ? group_port.error() : control.error());
    const std::string address = fmt::format("127.0.0.1:{}", *control);

    Process mixer = start_sender(
        sim_bin, {"mixer", "--control", address, "--group",
                  fmt::format("{}:{}", kGroup, *group_port), "--bus", "main=wav:" + wav,
                  "--delay-ms", "0", "--marker-every", std::to_string(kMarkerEveryMs)});
    // The relays connect to the mixer's control address, so none is started before the mixer has
    // reported that it takes commands.
    if (!mixer.wait_for_err("commands on standard input", kStartTimeout))
        return fail(process_error("the mixer did not start", mixer));

    // With ppm = 100 the sinks run at +100 and -100 ppm, 200 ppm apart. Left uncorrected, that
    // would pull the two players apart by 0.2 ms every second, or 12 ms a minute.
    Listener listeners[2];
    listeners[0].ppm = run.ppm;
    listeners[1].ppm = -run.ppm;
    for (std::size_t i = 0; i < 2; ++i) {
        Listener& l = listeners[i];
        // The heard log has to be switched on here: measure_play() needs it to turn recording
        // frames into times. The device name is also the key for finding the recording and the log
        // after the run.
        l.alsa = std::make_unique<testing::AlsaTestConfig>(std::vector{testing::SinkDevice{
            .name = "default", .description = "sync sink", .rate_ppm = l.ppm, .log_heard = true}});
        l.relay.emplace(Process::start(
            relay_bin,
            {"connect-multicast", "--control-server", address, "--group-addr", kGroup,
             "--group-port", std::to_string(*group_port), "--buffer-ms", run.buffer, "--name",
             fmt::format("sync-{}", i == 0 ? 'a' : 'b'), "--adaptive", "--stats", "json"},
            l.alsa->env()));
        // Waiting inside the loop means that both relays have reported their output before the
        // warm-up begins.
        if (!l.relay->wait_for_err("output:", kStartTimeout))
            return fail(process_error("a relay did not start playing", *l.relay));
    }

    std::this_thread::sleep_for(run.timing.warm_up);
    // The CPU snapshots enclose the window: these are read before from_ns and the later ones after
    // to_ns, so the difference spans slightly more than window_s.
    for (auto& l : listeners)
        l.before = read_usage(l.relay->pid());
    SyncFigures f;
    f.from_ns = monotonic_ns();
    std::this_thread::sleep_for(run.timing.measure);
    f.to_ns = monotonic_ns();
    const double window_s = static_cast<double>(f.to_ns - f.from_ns) / 1e9;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto after = read_usage(listeners[i].relay->pid());
        // The CPU time used is scaled to a minute: 1.5 s used in a 30 s window gives 3 s per
        // minute. Without both snapshots there is no difference to form, so the run fails.
        if (!listeners[i].before || !after)
            return fail(process_error("a relay ended during the run", *listeners[i].relay));
        (i == 0 ? f.a : f.b).cpu_s_per_minute =
            (after->cpu_s - listeners[i].before->cpu_s) / window_s * 60;
    }
    std::this_thread::sleep_for(kTail);
    // The relays stop before the mixer, so the sender is still there for as long as they play.
    for (auto& l : listeners)
        if (auto st = stop_process(*l.relay, "a relay"); !st)
            return fail(std::move(st.error()));
    if (auto st = stop_process(mixer, "the mixer"); !st)
        return fail(std::move(st.error()));

    // One list of sent markers serves both relays, so the send times in their two series are
    // identical and offsets() can match on them.
    const auto sent = parse_markers(mixer.out());
    for (std::size_t i = 0; i < 2; ++i) {
        const Listener& l = listeners[i];
        const auto recording = testing::read_recording(l.alsa->recording_path("default"));
        if (!recording)
            return fail("a sink recorded nothing");
        SyncRelay& r = i == 0 ? f.a : f.b;
        r.sink_ppm = l.ppm;
        // The spacing is passed in frames, multiplied before dividing to stay in whole numbers:
        // 100 ms at 48000 Hz would be 4800 frames.
        r.play =
            measure_play(*recording, testing::read_heard_log(l.alsa->heard_log_path("default")),
                         sent, std::uint64_t{kMarkerEveryMs} * kRate / 1000, f.from_ns, f.to_ns);
        r.relay = relay_figures(relay_readings(l.relay->out()), f.from_ns, f.to_ns);
    }
    // The argument order sets the sign: a marker heard after 12.0 ms by a and 12.4 ms by b gives
    // +0.4 ms.
    f.offsets = offsets(f.a.play.series, f.b.play.series);
    return f;
}

void print_sync(const SyncRun& run, const SyncFigures& f) {
    fmt::print(
        "two relays on one multicast bus: tolvane-sim mixer → {} → 2 × tolvane-relay "
        "connect-multicast --adaptive --buffer-ms {}, each into its own paced test sink, their "
        "clocks {:+} and {:+} ppm; 48000 Hz, a marker every {} ms, {} s measured after {} s of "
        "warm-up\n\n",
        kGroup, run.buffer, run.ppm, -run.ppm, kMarkerEveryMs, run.timing.measure.count() / 1000,
        run.timing.warm_up.count() / 1000);
    fmt::print("{:<6} {:>9}  {:>7} {:>6} {:>6}  {:>9} {:>9} {:>8} {:>8} {:>10} {:>7}\n", "relay",
               "sink ppm", "median", "p95", "max", "markers", "underruns", "lost", "silence",
               "ratio ppm", "CPU s");
    fmt::print("{:<6} {:>9}  {:>21}  {:>9} {:>9} {:>8} {:>8} {:>10} {:>7}\n", "", "", "latency ms",
               "heard", "", "frames", "frames", "at the end", "/min");
    for (const auto* r : {&f.a, &f.b}) {
        const auto& p = r->play;
        fmt::print(
            "{:<6} {:>+9.1f}  {:>7.2f} {:>6.2f} {:>6.2f}  {:>4}/{:<4} {:>9} {:>8} {:>8} {:>10} "
            "{:>7.2f}\n",
            r == &f.a ? "a" : "b", r->sink_ppm, percentile(p.latency_ms, 50),
            percentile(p.latency_ms, 95), percentile(p.latency_ms, 100), p.latency_ms.size(),
            p.markers_sent, p.underrun_ns.size(), p.frames_lost, p.silence_frames,
            r->relay.ratio_ppm ? fmt::format("{:+.1f}", *r->relay.ratio_ppm) : "-",
            r->cpu_s_per_minute);
    }
    // The median uses signed offsets and so shows which relay lags. The p95 and maximum use
    // magnitudes: of -0.8 and 0.3 ms the signed maximum would be 0.3 and hide the larger gap.
    std::vector<double> offset, magnitude;
    for (const auto& o : f.offsets) {
        offset.push_back(o.offset_ms);
        magnitude.push_back(std::fabs(o.offset_ms));
    }
    // Windows shorter than 20 s are split into halves, so the two edges meet at most in the
    // middle: an 8 s window gives edges of 4 s.
    const std::int64_t edge = std::min(kEdgeNs, (f.to_ns - f.from_ns) / 2);
    fmt::print(
        "\noffset b − a, marker by marker (ms; positive: b plays later)\n"
        "{:>8} {:>10} {:>10} {:>11} {:>11} {:>9}\n"
        "{:>8.3f} {:>10.3f} {:>10.3f} {:>11} {:>11} {:>9}\n",
        "median", "p95 |off|", "max |off|", "first 10 s", "last 10 s", "markers",
        percentile(offset, 50), percentile(magnitude, 95), percentile(magnitude, 100),
        ms_or_dash(median_offset(f.offsets, f.from_ns, f.from_ns + edge)),
        ms_or_dash(median_offset(f.offsets, f.to_ns - edge, f.to_ns)),
        fmt::format("{}/{}", f.offsets.size(),
                    std::min(f.a.play.markers_sent, f.b.play.markers_sent)));
    // Output to a pipe or file is fully buffered, so without the flush the tables could appear
    // later than output written by other means.
    std::fflush(stdout);
}

std::optional<std::string> write_sync_series(const std::filesystem::path& dir, const SyncRun& run,
                                             const SyncFigures& f) {
    const std::string name = "sync_offset.csv";
    std::ofstream out(dir / name);
    // Times are relative to the start of the window, so seconds(f.to_ns) in the header line is the
    // window's length.
    const auto seconds = [&](std::int64_t ns) { return static_cast<double>(ns - f.from_ns) / 1e9; };
    out << fmt::format(
        "# scenario=sync command=connect-multicast mode=adaptive buffer_ms={} window_s={:.3f} "
        "sink_ppm={}\nsend_s,offset_ms\n",
        run.buffer, seconds(f.to_ns), run.ppm);
    for (const auto& o : f.offsets)
        out << fmt::format("{:.3f},{:.4f}\n", seconds(o.sent_ns), o.offset_ms);
    if (!out)
        return std::nullopt;
    // Only the bare name is returned; the caller already has the directory.
    return name;
}

}  // namespace tolvane::bench
