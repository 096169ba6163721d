// tolvane-e2e-latency: the relay and the simulator over loopback, playing into
// the paced test sink, with the figures a listener cares about, beside a
// reference receiver (socat into aplay) fed the same audio. Prints the tables
// and writes each run's latency series as CSV; run it through
// relay/tests/support/in_netns.sh so that the connect-multicast rows can run
// (bench/e2e_latency.sh does).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "e2e/multicast_sync.hpp"
#include "e2e/scenario.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"

namespace {

using namespace tolvane::bench;

// What bench/README.md's matrix runs by default.
constexpr const char* kMatrixScenarios[] = {"steady",  "jitter4", "jitter10", "loss2", "loss20",
                                            "ppm+200", "ppm-200", "stall100", "burst3"};

// The drift check compares the median latency of the first and of the last
// 10 s of a run; of its halves when it is shorter than 20 s.
std::int64_t edge_ns(const StreamFigures& f) {
    // For a 120 s window this is min(10 s, 60 s) = 10 s; for a 12 s window it is 6 s, so the two
    // edges meet in the middle. median_between includes both ends of its range, so a marker sent
    // exactly at that meeting point counts in both medians.
    return std::min<std::int64_t>(10'000'000'000, (f.to_ns - f.from_ns) / 2);
}

// Divides by 1024, not 1000: 1536 KiB prints as "1.5 MiB".
std::string kib_to_mib(std::uint64_t kib) {
    return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024);
}

// The mode has to be tested first: main() fills in Command::connect for reference runs just to
// have a value, and without the test those rows would be labelled as a relay command.
std::string command_label(const StreamRun& run) {
    return run.mode == Mode::reference ? "raw UDP" : std::string(command_name(run.command));
}

// Which of the two buffer fields counts depends on the mode. Reference runs leave `buffer` empty,
// and relay runs carry a default `reference` that says nothing about them.
std::string buffer_label(const StreamRun& run) {
    return run.mode == Mode::reference ? reference_label(run.reference)
                                       : relay_buffer_label(run.buffer);
}

// Wide enough for the longest scenario name of the run (set once in main()).
std::size_t scenario_width = 14;

// The columns that identify a run, shared by the result rows, the failure lines and the two tables
// after them, so that a run can be found again by the same text. The widths have to match the
// first four columns of print_header().
std::string row_key(const StreamRun& run) {
    return fmt::format("{:<18} {:<11} {:>7} {:<{}}", command_label(run), mode_name(run.mode),
                       buffer_label(run), run.scenario.name, scenario_width);
}

// `none` is the text for a missing value, because its meaning differs by column: "-" where there
// was nothing to measure, "never" for a stall the latency did not settle from.
std::string optional_ms(std::optional<double> v, std::string_view none) {
    return v ? fmt::format("{:.2f}", *v) : std::string(none);
}

// Keeps a count of zero ("0") apart from a figure the run does not have ("-").
std::string optional_count(std::optional<std::uint64_t> v) {
    return v ? std::to_string(*v) : "-";
}

// Two heading lines over the columns of print_row(); a width changed in one must be changed in the
// other. The second line merges columns: 21 covers median, p95 and max (7 + 6 + 6 and two spaces),
// 13 covers first and last, and the 9 of "markers" matches the row's "{:>4}/{:<4}". scenario_width
// must have its final value before this is called.
void print_header() {
    fmt::print(
        "{:<18} {:<11} {:>7} {:<{}} {:>6} {:>7} {:>6} {:>6}  {:>6} {:>6}  {:>8}  {:>9} {:>9} "
        "{:>7} {:>6} {:>8} {:>7} {:>8} {:>7} {:>9}  {}\n",
        "command", "mode", "buffer", "scenario", scenario_width, "target", "median", "p95", "max",
        "first", "last", "recovery", "markers", "underruns", "conceal", "late", "concealed", "lost",
        "silence", "CPU s", "peak RSS", "format");
    fmt::print(
        "{:<18} {:<11} {:>7} {:<{}} {:>6} {:>21}  {:>13}  {:>8}  {:>9} {:>9} {:>7} {:>6} {:>8} "
        "{:>7} {:>8} {:>7}\n",
        "", "", "", "", scenario_width, "ms", "latency ms", "10 s medians", "ms", "heard", "",
        "events", "", "frames", "frames", "frames", "/min");
}

// Prints one finished run. The latency columns cover only the markers that were heard, so they
// have to be read together with the "heard/sent" column: with no marker heard, percentile()
// returns 0 and the row shows 0.00.
void print_row(const StreamRun& run, const StreamFigures& f) {
    const auto& p = f.play;
    const auto& r = f.relay;
    std::string recovery = "-";
    // Three outcomes: "-" when the scenario has no stall, a number of ms, or "never" when
    // recovery_ms() has no answer, for instance because the last marker is still outside the
    // tolerance. The start of the stall is dereferenced on the strength of its end being set, so
    // the two must be filled in together.
    if (f.stall_end_ns)
        recovery = optional_ms(recovery_ms(p.series, *f.stall_from_ns, *f.stall_end_ns), "never");
    const std::string target = r.target_ms ? fmt::format("{:.1f}", *r.target_ms) : "-";
    // percentile() takes the nearest rank and does not interpolate: of 10 values the median is the
    // 5th smallest, and 100 gives the last one, the maximum.
    fmt::print(
        "{} {:>6} {:>7.2f} {:>6.2f} {:>6.2f}  {:>6} {:>6}  {:>8}  {:>4}/{:<4} {:>9} {:>7} {:>6} "
        "{:>8} {:>7} {:>8} {:>7.2f} {:>9}  {}\n",
        row_key(run), target, percentile(p.latency_ms, 50), percentile(p.latency_ms, 95),
        percentile(p.latency_ms, 100),
        optional_ms(median_between(p.series, f.from_ns, f.from_ns + edge_ns(f)), "-"),
        optional_ms(median_between(p.series, f.to_ns - edge_ns(f), f.to_ns), "-"), recovery,
        p.latency_ms.size(), p.markers_sent, p.underrun_ns.size(), optional_count(r.concealments),
        optional_count(r.late_concealments), optional_count(r.concealed_frames), p.frames_lost,
        p.silence_frames, f.cpu_s_per_minute, kib_to_mib(f.peak_rss_kib), f.sink_format);
    // A run takes minutes, and stdout is fully buffered when it goes to a file or a pipe; without
    // the flush, finished rows would stay unseen until much later.
    std::fflush(stdout);
}

// Takes the runs that succeeded, in the order they ran. With none, it prints no heading either.
void print_wakeups(const std::vector<std::pair<StreamRun, StreamFigures>>& rows) {
    if (rows.empty())
        return;
    fmt::print(
        "\nwake-ups per second of each thread over the window (voluntary + involuntary context "
        "switches)\n");
    for (const auto& [run, f] : rows) {
        // Everything for one run goes on a single line: each process name with a colon, then its
        // threads as "name rate" pairs.
        std::string line;
        for (const auto& process : f.wakeups) {
            line += fmt::format("  {}:", process.process);
            for (const auto& t : process.threads)
                line += fmt::format(" {} {:.1f}", t.name, t.per_second);
        }
        fmt::print("{}{}\n", row_key(run), line);
    }
}

// A stall longer than this can empty the device queue of a 10 ms buffer
// (5 to 10 ms of audio) on its own.
constexpr std::int64_t kLongStallNs = 4'000'000;
// Measured on the 2-CPU test machine, every under-run fell inside such a
// stall or within a ms or two of its end, most 2 to 15 ms after it began;
// none fell only near one. Within one grid tick before the stall's recorded
// start (when it may really have begun) and 2 ms after its end (the writer
// wakes and writes once its CPU runs again).
constexpr OnStallRule kOnStall{
    .min_ns = kLongStallNs, .before_ns = 1'000'000, .after_ns = 2'000'000};

// One decimal is enough for the thresholds and stall lengths printed here: 4'000'000 ns gives
// "4.0".
std::string ms(std::int64_t ns) {
    return fmt::format("{:.1f}", static_cast<double>(ns) / 1e6);
}

// Sets the under-runs of each run against the times the machine itself stood still, to tell the
// relay's own faults from the machine's. The heading takes the probe's priority and CPU count from
// the first run and lets them stand for all rows, which holds as long as every run is probed
// alike.
void print_stalls(const std::vector<std::pair<StreamRun, StreamFigures>>& rows) {
    if (rows.empty())
        return;
    const auto& first = rows.front().second;
    fmt::print(
        "\nmachine stalls over the window: a thread{} pinned to each of the {} CPUs sleeps to a "
        "1 ms grid; wake-ups in a row each more than 1 ms late are one stall when they span "
        "more than 2 ms (a CPU stopped, or run only in slices), counted for the time its timer "
        "fired late (not the time other threads of this machine kept it waiting). An under-run "
        "is on a machine stall when the device ran dry during a stall of at least {} ms "
        "(from {} ms before it to {} ms after); 'by chance': the share of the window such "
        "stalls cover\n",
        first.probe_realtime ? " at the relay's real-time priority"
                             : " (not real-time: no permission)",
        first.probe_cpus, ms(kLongStallNs), ms(kOnStall.before_ns), ms(kOnStall.after_ns));
    for (const auto& [run, f] : rows) {
        // Counts only the stalls above the same threshold that kOnStall uses, so that the stall
        // count and the under-run attribution on a row speak of the same stalls.
        const auto s = stalls_between(f.machine_stalls, f.from_ns, f.to_ns, kLongStallNs);
        // The count and the chance share are meant to be compared: if such stalls cover 2.0 % of
        // the window, about 0.2 of 10 under-runs would fall on one by accident, so 8 of 10 there
        // points at the machine.
        fmt::print(
            "{}  underruns {:>3} (on a machine stall: {:>3}, by chance {:.1f} %)  stalls >{} ms: "
            "{:>3}, longest {:>5} ms\n",
            row_key(run), f.play.underrun_ns.size(),
            underruns_on_stalls(f.play.underrun_ns, f.machine_stalls, kOnStall),
            100 * share_on_stalls(f.machine_stalls, f.from_ns, f.to_ns, kOnStall), ms(kLongStallNs),
            s.longer, ms(s.longest_ns));
        // Stalls that were dropped are missing from the list the line above was computed from, so
        // its stall count is then a lower bound.
        if (f.stalls_dropped > 0)
            fmt::print("{}  ({} more stalls not recorded for want of room)\n", row_key(run),
                       f.stalls_dropped);
    }
}

// Replaces whatever could break a file name or a space-separated "key=value" line with '_'.
// "jitter4/ppm+200" becomes "jitter4_ppm+200", which would otherwise name a subdirectory, and "raw
// UDP" becomes "raw_UDP". The cast is needed because std::isalnum is undefined for negative char
// values.
std::string file_safe(std::string_view s) {
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
                c == '@')
                   ? c
                   : '_';
    return out;
}

// One run's latency series: a "# key=value ..." line the plot script reads,
// then "send_s,latency_ms,target_ms" with the send time from the window's
// start and the relay's target at that time (empty when it reports none).
std::optional<std::string> write_series(const std::filesystem::path& dir, const StreamRun& run,
                                        const StreamFigures& f) {
    // Decides the file name, the label and the extra key below. A relay buffer given as a number
    // gets its unit ("10" becomes "10ms"), while one that begins with "auto" stays as it is.
    const bool reference = run.mode == Mode::reference;
    const std::string buffer =
        reference ? reference_label(run.reference)
                  : (run.buffer.starts_with("auto") ? run.buffer : run.buffer + "ms");
    // Scenario, command or "reference", mode and buffer together tell the files of a matrix apart.
    // Opening the file truncates it, so a later run with the same parts replaces the earlier
    // series.
    const std::string name =
        reference
            ? fmt::format("{}_reference_{}ms.csv", file_safe(run.scenario.name), file_safe(buffer))
            : fmt::format("{}_{}_{}_{}.csv", file_safe(run.scenario.name),
                          command_name(run.command), mode_name(run.mode), file_safe(buffer));
    // The directory must exist already; main() creates it. A failed open is not checked here,
    // since writes to a failed stream do nothing and the test at the end catches it.
    std::ofstream out(dir / name);
    // Rebases monotonic times to the start of the window, so seconds(f.to_ns) is also the window's
    // length.
    const auto seconds = [&](std::int64_t ns) { return static_cast<double>(ns - f.from_ns) / 1e9; };
    out << fmt::format(
        "# scenario={} command={} mode={} buffer_ms={} window_s={:.3f}", run.scenario.name,
        file_safe(command_label(run)), mode_name(run.mode),
        reference ? fmt::format("{}", run.reference.buffer_us / 1000.0) : file_safe(run.buffer),
        seconds(f.to_ns));
    if (reference)
        out << " reference=" << buffer;
    // Present only for scenarios with a stall, and on the same time base as send_s, so the stall
    // can be drawn straight over the series.
    if (f.stall_end_ns)
        out << fmt::format(" stall_from_s={:.3f} stall_end_s={:.3f}", seconds(*f.stall_from_ns),
                           seconds(*f.stall_end_ns));
    // The leading newline ends the "#" line, which was left open so that the optional keys could
    // be appended.
    out << "\nsend_s,latency_ms,target_ms\n";
    for (const auto& point : f.play.series) {
        const auto target = value_at(f.relay_readings, "target_ms", point.sent_ns);
        out << fmt::format("{:.3f},{:.3f},{}\n", seconds(point.sent_ns), point.latency_ms,
                           target ? fmt::format("{:.2f}", *target) : "");
    }
    // Catches a failed open as well as a failed write. The caller reports it but does not count
    // the run as failed, because its figures are already printed.
    if (!out)
        return std::nullopt;
    return name;
}

// The relay's CPU with no stream, `idle_seconds` per row (none for 0).
// Returns the number of rows that failed.
int run_idle_rows(const std::string& relay, const std::string& sim, bool multicast,
                  unsigned idle_seconds) {
    if (idle_seconds == 0)
        return 0;
    int failures = 0;
    fmt::print("\nidle, no stream ({} s each){:>24}\n", idle_seconds, "CPU s/min");
    // The multicast cases are added only where the caller found a private network; elsewhere they
    // are left out rather than counted as failures.
    std::vector<Idle> idles{Idle::connect_no_server};
    if (multicast)
        idles.insert(idles.end(), {Idle::multicast_no_mixer, Idle::multicast_bus_off});
    for (Idle idle : idles) {
        auto cpu = run_idle(relay, sim, idle, std::chrono::seconds(idle_seconds));
        if (!cpu) {
            // A failed row is counted and the others still run; the count reaches the exit status
            // through main().
            ++failures;
            fmt::print("{:<40}  failed: {}\n", idle_label(idle), cpu.error().joined());
            continue;
        }
        // /proc counts CPU time in clock ticks: below one tick, say so.
        const double tick_per_min =
            60.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_seconds;
        // A reading of zero means less than one tick, not no CPU time at all. At 100 ticks per
        // second over 10 s, one tick is 60 / 100 / 10 = 0.06 s per minute, so the row says "<
        // 0.060".
        if (*cpu == 0)
            fmt::print("{:<40} {:>9}\n", idle_label(idle), fmt::format("< {:.3f}", tick_per_min));
        else
            fmt::print("{:<40} {:>9.3f}\n", idle_label(idle), *cpu);
        std::fflush(stdout);
    }
    return failures;
}

// Each round's figures of one relay mode beside the reference.
struct RatioRounds {
    Mode mode;
    // One entry per successful round in of_totals. per_second_medians can be shorter, since a
    // round without a usable per-second ratio adds nothing to it.
    std::vector<double> of_totals, per_second_medians;
};

// The CPU rounds: the receivers of `modes` (the reference last) play at the
// same time; prints each round as it ends, then the medians over the rounds
// and each round's wake-ups. Returns the number of rounds that failed.
int run_cpu_rounds(const std::string& relay, const std::string& sim, const std::vector<Mode>& modes,
                   const std::string& buffer, const ReferenceBuffer& reference, unsigned rounds,
                   const Timing& timing) {
    std::vector<std::string> relay_modes;
    // Gets one entry for each relay mode before the first round; the lookup inside the rounds
    // relies on finding it.
    std::vector<RatioRounds> ratios;
    for (Mode m : modes)
        if (m != Mode::reference) {
            relay_modes.emplace_back(mode_name(m));
            ratios.push_back({m, {}, {}});
        }
    fmt::print(
        "CPU side by side: each round runs socat | aplay ({} ms) and the relay (connect "
        "--buffer-ms {}: {}) at the same time, each with its own steady simulator and paced test "
        "sink; {} s per round after {} s of warm-up, the run time of every thread "
        "(/proc/PID/task/*/schedstat) read each second\n\n",
        reference_label(reference), buffer, fmt::join(relay_modes, ", "),
        timing.measure.count() / 1000, timing.warm_up.count() / 1000);
    fmt::print("{:>5}  {:<11} {:>19}  {:>19}\n", "round", "mode", "CPU s/min of audio",
               "/ socat|aplay");
    fmt::print("{:>5}  {:<11} {:>9} {:>9}  {:>9} {:>9}\n", "", "", "round", "1 s med", "round",
               "1 s med");
    int failures = 0;
    // Keeps the round number with the results, because failed rounds are skipped and the position
    // in the list would no longer give it.
    std::vector<std::pair<unsigned, std::vector<CpuUse>>> done;
    for (unsigned round = 1; round <= rounds; ++round) {
        auto result = run_side_by_side(relay, sim, modes, buffer, reference, timing);
        if (!result) {
            // A failed round adds nothing to the ratios, so the medians at the end are over the
            // successful rounds alone.
            ++failures;
            fmt::print("{:>5}  failed: {}\n", round, result.error().joined());
            continue;
        }
        auto& uses = result->uses;
        // Taking the last entry is right only because main() puts Mode::reference last in `modes`;
        // another order would silently divide by a relay mode.
        const CpuUse& ref = uses.back();
        for (const auto& use : uses) {
            std::string vs_reference = fmt::format("{:>9} {:>9}", "-", "-");
            if (use.mode != Mode::reference) {
                // Dereferenced without a test for end(): each relay mode of `modes` was given its
                // entry above.
                auto& r = *std::find_if(ratios.begin(), ratios.end(),
                                        [&](const RatioRounds& x) { return x.mode == use.mode; });
                // Above 1 the relay costs more than the reference: 0.90 against 0.60 CPU seconds
                // per minute gives 1.50. Both played during the same seconds, so a disturbance of
                // the machine tends to hit both sides of the ratio.
                const double of_totals = use.cpu_s_per_minute / ref.cpu_s_per_minute;
                // The second figure works on the one-second readings, where a single busy second
                // weighs far less than it does in the totals. It may have no value, and the column
                // then shows "-".
                const auto per_second = median_ratio(use.per_second, ref.per_second);
                r.of_totals.push_back(of_totals);
                if (per_second)
                    r.per_second_medians.push_back(*per_second);
                vs_reference = fmt::format("{:>9.2f} {:>9}", of_totals,
                                           per_second ? fmt::format("{:.2f}", *per_second) : "-");
            }
            fmt::print("{:>5}  {:<11} {:>9.2f} {:>9.2f}  {}\n", round, mode_name(use.mode),
                       use.cpu_s_per_minute, percentile(use.per_second, 50), vs_reference);
        }
        // What the machine took from every receiver alike in this round.
        const auto stalls =
            stalls_between(result->machine_stalls, result->from_ns, result->to_ns, kLongStallNs);
        fmt::print("{:>5}  machine stalls over {} ms: {}, longest {} ms\n", round, ms(kLongStallNs),
                   stalls.longer, ms(stalls.longest_ns));
        std::fflush(stdout);
        // Moved only after every print that reads `uses`; the wake-ups are printed from `done`
        // once all rounds are over.
        done.emplace_back(round, std::move(uses));
    }
    // Needs at least one good round, as percentile() would turn empty lists into medians of 0.
    // With an even number of rounds it takes the lower middle value: the 2nd smallest of 4.
    if (!done.empty()) {
        fmt::print("\nmedian over {} round{}\n", done.size(), done.size() == 1 ? "" : "s");
        for (const auto& r : ratios)
            fmt::print("{:>5}  {:<11} {:>9} {:>9}  {:>9.2f} {:>9.2f}\n", "", mode_name(r.mode), "",
                       "", percentile(r.of_totals, 50), percentile(r.per_second_medians, 50));
        fmt::print(
            "\nwake-ups per second of each thread over the round (voluntary + involuntary "
            "context switches)\n");
        for (const auto& [round, uses] : done)
            for (const auto& use : uses) {
                std::string line;
                for (const auto& process : use.wakeups) {
                    line += fmt::format("  {}:", process.process);
                    for (const auto& t : process.threads)
                        line += fmt::format(" {} {:.1f}", t.name, t.per_second);
                }
                fmt::print("{:>5}  {:<11}{}\n", round, mode_name(use.mode), line);
            }
    }
    return failures;
}

}  // namespace

// Runs one of three things: the CPU rounds, the two-relay offset measurement, or the matrix of
// latency runs. Settings are parsed before anything is started. Returns 0 when all went well, 1
// when a run failed, and 2 for settings it cannot use or an output directory it cannot write; the
// option parser returns codes of its own.
int main(int argc, char** argv) {
    CLI::App app{"End-to-end latency of tolvane-relay against tolvane-sim over loopback",
                 "tolvane-e2e-latency"};
    unsigned seconds = 120, idle_seconds = 10;
    std::vector<std::string> buffer_args{"5", "10", "20", "auto"},
        reference_args{"10/2.5", "20/5", "30/7.5"};
    std::vector<std::uint32_t> jitters;
    std::vector<std::string> scenario_names, mode_names{"adaptive", "reference"}, command_names;
    // Optional so that a zero given on the command line differs from no option at all: "--ppm 0"
    // still adds the scenario "ppm+0".
    std::optional<std::int32_t> ppm;
    std::optional<std::uint32_t> stall_ms, stall_at_ms, jitter_ms;
    std::optional<double> loss_percent;
    std::string out_dir = "bench/results";
    unsigned cpu_rounds = 0, sync_seconds = 0;
    double sync_ppm = 100;
    app.add_option("--seconds", seconds, "measured seconds of each streaming run")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    app.add_option("--idle-seconds", idle_seconds, "measured seconds of each idle run (0: none)")
        ->capture_default_str();
    app.add_option("--buffers", buffer_args,
                   "--buffer-ms values of the relay rows: ms, or auto (passed as given)")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--reference", reference_args,
                   "device buffers of the reference rows, BUFFER/PERIOD in ms")
        ->delimiter(',')
        ->capture_default_str();
    auto* jitters_opt =
        app.add_option("--jitters", jitters, "send jitters in ms, as scenarios steady, jitterN")
            ->delimiter(',');
    // The list starts empty and its default appears only in the help text, so the code below can
    // tell whether scenarios were asked for. --jitters is excluded because it fills the same list.
    app.add_option("--scenarios", scenario_names,
                   fmt::format("send scenarios: steady, jitterN, ppm+N, ppm-N, stallN[@T], lossP, "
                               "burstN[@T]; '/' combines parts (jitter4/ppm+200) (default: {})",
                               fmt::join(kMatrixScenarios, ",")))
        ->delimiter(',')
        ->excludes(jitters_opt);
    auto* ppm_opt =
        app.add_option("--ppm", ppm, "one more scenario: the sender's clock runs N ppm fast")
            ->check(CLI::Range(-100000, 100000));
    auto* stall_opt =
        app.add_option("--stall-ms", stall_ms, "one more scenario: a send stall this long")
            ->check(CLI::Range(1u, 3600000u));
    app.add_option("--stall-at-ms", stall_at_ms,
                   "when the stall begins, in ms after the first packet (default: mid-window)")
        ->needs(stall_opt);
    auto* jitter_opt =
        app.add_option("--jitter-ms", jitter_ms, "one more scenario: send jitter of N ms")
            ->check(CLI::Range(0u, 100u));
    auto* loss_opt =
        app.add_option("--loss-percent", loss_percent, "one more scenario: lose P % of the packets")
            ->check(CLI::Range(0.0, 100.0));
    app.add_option("--modes", mode_names, "default, adaptive, reference (socat into aplay)")
        ->delimiter(',')
        ->check(CLI::IsMember({"default", "adaptive", "reference"}))
        ->capture_default_str();
    auto* commands_opt =
        app.add_option("--commands", command_names,
                       "relay commands (default: connect; connect-multicast only in a private "
                       "network namespace)")
            ->delimiter(',')
            ->check(CLI::IsMember({"connect", "connect-multicast"}));
    app.add_option("--out", out_dir, "where the latency series go as CSV")->capture_default_str();
    // Bars an option that replaces the latency rows from being combined with those that shape
    // them, instead of ignoring the latter. --buffers stays allowed, as both alternatives read its
    // first value. It must be called after the options it names are declared.
    const auto latency_only = [&](CLI::Option* o) {
        o->excludes(jitters_opt)
            ->excludes("--scenarios")
            ->excludes(ppm_opt)
            ->excludes(stall_opt)
            ->excludes(jitter_opt)
            ->excludes(loss_opt)
            ->excludes(commands_opt);
    };
    auto* cpu_opt =
        app.add_option("--cpu-side-by-side", cpu_rounds,
                       "instead of the latency rows: ROUNDS rounds in which the receivers of "
                       "--modes (adaptive and reference among them) play at the same time, "
                       "steady, with connect at the first of --buffers (10 ms unless given) and "
                       "the reference at the first of --reference (20/5 unless given), their CPU "
                       "read every second")
            ->check(CLI::Range(1u, 1000u));
    latency_only(cpu_opt);
    // Excludes the CPU rounds too, so the order in which the two are tested further down does not
    // matter.
    auto* sync_opt =
        app.add_option("--sync-seconds", sync_seconds,
                       "instead of the latency rows: two adaptive relays on one multicast bus "
                       "(at the first of --buffers, 10 ms unless given), their sinks' clocks "
                       "--sync-ppm apart either way, for this many seconds: the offset between "
                       "what they play")
            ->check(CLI::Range(1u, 86400u))
            ->excludes(cpu_opt);
    latency_only(sync_opt);
    app.add_option("--sync-ppm", sync_ppm, "how fast one sink's clock runs and the other's slow")
        ->check(CLI::Range(0.0, 100000.0))
        ->needs(sync_opt)
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    std::vector<std::string> buffers;
    // All buffers are checked up front, so a typing error in the last one ends the program at once
    // and not after hours of runs.
    for (const auto& arg : buffer_args) {
        auto b = parse_relay_buffer(arg);
        if (!b) {
            fmt::print(stderr, "{}\n", b.error().joined());
            return 2;
        }
        buffers.push_back(std::move(*b));
    }
    std::vector<ReferenceBuffer> references;
    for (const auto& arg : reference_args) {
        auto r = parse_reference_buffer(arg);
        if (!r) {
            fmt::print(stderr, "{}\n", r.error().joined());
            return 2;
        }
        references.push_back(*r);
    }
    // The single options make one more scenario, named as --scenarios would.
    std::vector<std::string> custom;
    if (jitter_ms)
        custom.push_back(fmt::format("jitter{}", *jitter_ms));
    // The sign is written out because plain formatting would drop the '+': 200 gives "ppm+200" and
    // -200 gives "ppm-200", the spelling the scenario names use.
    if (ppm)
        custom.push_back(fmt::format("ppm{}{}", *ppm < 0 ? '-' : '+', std::abs(*ppm)));
    if (stall_ms)
        custom.push_back(stall_at_ms ? fmt::format("stall{}@{}", *stall_ms, *stall_at_ms)
                                     : fmt::format("stall{}", *stall_ms));
    if (loss_percent)
        custom.push_back(fmt::format("loss{}", *loss_percent));
    for (std::uint32_t j : jitters)
        scenario_names.push_back(j == 0 ? "steady" : fmt::format("jitter{}", j));
    // The single options combine into one scenario and do not add one each: --jitter-ms 4 with
    // --ppm 200 gives "jitter4/ppm+200".
    if (!custom.empty())
        scenario_names.push_back(fmt::format("{}", fmt::join(custom, "/")));
    // The default matrix applies only when no option named a scenario. --ppm 200 alone therefore
    // runs just "ppm+200", while together with --scenarios it is added to that list.
    if (scenario_names.empty())
        scenario_names.assign(std::begin(kMatrixScenarios), std::end(kMatrixScenarios));
    std::vector<SendScenario> scenarios;
    for (const auto& name : scenario_names) {
        auto s = parse_scenario(name);
        if (!s) {
            fmt::print(stderr, "{}\n", s.error().joined());
            return 2;
        }
        // Widened here, before the first table line is printed, and before the move below takes
        // the name away.
        scenario_width = std::max(scenario_width, s->name.size());
        scenarios.push_back(std::move(*s));
    }

    const std::string relay = tolvane::testing::relay_binary();
    const std::string sim = TOLVANE_SIM_BIN;
    // Decides whether anything multicast may run: the extra idle rows appear only if it holds, and
    // explicit requests for multicast are refused without it.
    const bool multicast = tolvane::testing::network_is_private();
    const Timing timing{.warm_up = std::chrono::seconds(2),
                        .measure = std::chrono::seconds(seconds)};
    // The one-receiver-setting runs take the first setting given, or their own default.
    const std::string first_buffer = app.count("--buffers") > 0 ? buffers.front() : "10";
    // Asks whether the option was given because the built-in lists serve the matrix and begin with
    // other values: front() would yield 10/2.5 here, and 5 for the relay buffer.
    const ReferenceBuffer first_reference =
        app.count("--reference") > 0 ? references.front() : ReferenceBuffer{};
    // Comes before the output directory is made: these rounds only print and leave earlier results
    // on disk alone.
    if (cpu_rounds > 0) {
        const auto has = [&](std::string_view m) {
            return std::find(mode_names.begin(), mode_names.end(), m) != mode_names.end();
        };
        // Both are required because the result is a ratio between them; the default of --modes
        // already has both.
        if (!has("adaptive") || !has("reference")) {
            fmt::print(stderr, "--cpu-side-by-side needs adaptive and reference in --modes\n");
            return 2;
        }
        // The reference last: the ratios are to it.
        std::vector<Mode> modes;
        if (has("default"))
            modes.push_back(Mode::plain);
        modes.insert(modes.end(), {Mode::adaptive, Mode::reference});
        int failures =
            run_cpu_rounds(relay, sim, modes, first_buffer, first_reference, cpu_rounds, timing);
        failures += run_idle_rows(relay, sim, multicast, idle_seconds);
        return failures == 0 ? 0 : 1;
    }

    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    // Lists the series files this invocation wrote, one name per line. It is truncated at each
    // start, so files left from earlier runs stay in the directory but are no longer listed.
    std::ofstream runs_list(std::filesystem::path(out_dir) / "runs.txt");
    if (ec || !runs_list) {
        fmt::print(stderr, "cannot write to {}\n", out_dir);
        return 2;
    }
    if (sync_seconds > 0) {
        if (!multicast) {
            fmt::print(stderr, "--sync-seconds runs only inside a private network namespace\n");
            return 2;
        }
        const SyncRun run{
            .buffer = first_buffer,
            .ppm = sync_ppm,
            .timing = {.warm_up = timing.warm_up, .measure = std::chrono::seconds(sync_seconds)}};
        auto figures = run_multicast_sync(relay, sim, run);
        if (!figures) {
            fmt::print("two relays on one multicast bus: failed: {}\n", figures.error().joined());
            return 1;
        }
        print_sync(run, *figures);
        if (auto name = write_sync_series(out_dir, run, *figures))
            runs_list << *name << '\n';
        else
            fmt::print(stderr, "could not write the offset series to {}\n", out_dir);
        return 0;
    }

    if (command_names.empty())
        command_names.push_back("connect");
    std::vector<Command> commands;
    for (const auto& name : command_names) {
        // Refuses the whole invocation before the first run, so that a table never lacks rows that
        // were asked for.
        if (name == "connect-multicast" && !multicast) {
            fmt::print(stderr, "connect-multicast runs only inside a private network namespace\n");
            return 2;
        }
        commands.push_back(name == "connect" ? Command::connect : Command::connect_multicast);
    }
    std::vector<Mode> relay_modes;
    // Kept apart from relay_modes because the loops below cross those with commands and relay
    // buffers, neither of which applies to the reference.
    bool reference = false;
    for (const auto& name : mode_names) {
        if (name == "reference")
            reference = true;
        else
            relay_modes.push_back(name == "adaptive" ? Mode::adaptive : Mode::plain);
    }

    fmt::print(
        "tolvane-sim → 127.0.0.1 → tolvane-relay (or socat | aplay) → paced test sink; 48000 Hz, "
        "240 frames per packet, a marker every {} ms, {} s measured per run after {} s of "
        "warm-up\n\n",
        kMarkerEveryMs, seconds, 2);
    print_header();
    int failures = 0;
    std::vector<std::pair<StreamRun, StreamFigures>> done;
    // Does one run from start to printed row. A failure is counted and the matrix goes on. The
    // name is flushed to runs.txt at once, so an interrupted matrix still lists its finished
    // series. The figures are moved into `done` last, as the steps before read them.
    auto one_run = [&](const StreamRun& run) {
        auto figures = run_stream(relay, sim, run, timing);
        if (!figures) {
            ++failures;
            fmt::print("{}  failed: {}\n", row_key(run), figures.error().joined());
            return;
        }
        print_row(run, *figures);
        if (auto name = write_series(out_dir, run, *figures))
            runs_list << *name << '\n' << std::flush;
        else
            fmt::print(stderr, "could not write the latency series to {}\n", out_dir);
        done.emplace_back(run, std::move(*figures));
    };
    // The scenario is the outer loop so that relay and reference rows of the same conditions stand
    // together. The defaults give 9 x (1 command x 4 buffers x 1 mode + 3 references) = 63 runs,
    // each of 2 s warm-up and 120 s measured: over two hours.
    for (const auto& scenario : scenarios) {
        for (Command command : commands)
            for (const auto& buffer : buffers)
                for (Mode mode : relay_modes)
                    one_run({command, mode, buffer, ReferenceBuffer{}, scenario});
        // The reference has its own buffers, and no command.
        if (reference)
            for (const auto& r : references)
                one_run({Command::connect, Mode::reference, "", r, scenario});
    }
    print_wakeups(done);
    print_stalls(done);

    // Idle rows run after the streams have ended, and their failures count towards the exit status
    // like those of the streams.
    failures += run_idle_rows(relay, sim, multicast, idle_seconds);
    return failures == 0 ? 0 : 1;
}
