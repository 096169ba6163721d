// tolvane-e2e-latency: the relay and the simulator over loopback, playing into
// the paced test sink, with the figures a listener cares about. Prints one
// table; run it through relay/tests/support/in_netns.sh so that the
// connect-multicast rows can run (bench/e2e_latency.sh does).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "e2e/scenario.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"

namespace {

using namespace tolvane::bench;

std::string kib_to_mib(std::uint64_t kib) {
    return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024);
}

void print_row(const StreamRun& run, const StreamFigures& f) {
    const auto& p = f.play;
    fmt::print(
        "{:<18} {:>4} ms {:>4} ms {:>7.2f} {:>6.2f} {:>6.2f}  {:>4}/{:<4} {:>9} {:>7} {:>8} "
        "{:>9.2f} {:>9}  {}\n",
        command_name(run.command), run.buffer_ms, run.jitter_ms, percentile(p.latency_ms, 50),
        percentile(p.latency_ms, 95), percentile(p.latency_ms, 100), p.latency_ms.size(),
        p.markers_sent, p.underruns, p.frames_lost, p.silence_frames, f.cpu_s_per_minute,
        kib_to_mib(f.peak_rss_kib), f.sink_format);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"End-to-end latency of tolvane-relay against tolvane-sim over loopback",
                 "tolvane-e2e-latency"};
    unsigned seconds = 20, idle_seconds = 10;
    std::vector<std::uint32_t> buffers{5, 10, 20}, jitters{0, 4};
    app.add_option("--seconds", seconds, "measured seconds of each streaming run")
        ->capture_default_str();
    app.add_option("--idle-seconds", idle_seconds, "measured seconds of each idle run")
        ->capture_default_str();
    app.add_option("--buffers", buffers, "--buffer-ms values")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--jitters", jitters, "send jitter values in ms")
        ->delimiter(',')
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    const std::string relay = tolvane::testing::relay_binary();
    const std::string sim = TOLVANE_SIM_BIN;
    const bool multicast = tolvane::testing::network_is_private();
    std::vector<Command> commands{Command::connect};
    if (multicast)
        commands.push_back(Command::connect_multicast);
    else
        fmt::print(
            "note: not inside a private network namespace, so no connect-multicast runs "
            "(run this through relay/tests/support/in_netns.sh)\n");

    const Timing timing{.warm_up = std::chrono::seconds(2),
                        .measure = std::chrono::seconds(seconds)};
    fmt::print(
        "tolvane-sim → 127.0.0.1 → tolvane-relay → paced test sink; 48000 Hz, 240 frames "
        "per packet, a marker every {} ms, {} s measured per run after {} s of warm-up\n\n",
        kMarkerEveryMs, seconds, 2);
    fmt::print("{:<18} {:>7} {:>7} {:>7} {:>6} {:>6}  {:>9} {:>9} {:>7} {:>8} {:>9} {:>9}  {}\n",
               "command", "buffer", "jitter", "median", "p95", "max", "markers", "underruns",
               "lost", "silence", "CPU s", "peak RSS", "format");
    fmt::print("{:<18} {:>7} {:>7} {:>21}  {:>9} {:>9} {:>7} {:>8} {:>9}\n", "", "", "",
               "latency ms", "heard", "", "frames", "frames", "/min");
    int failures = 0;
    for (Command command : commands)
        for (std::uint32_t buffer : buffers)
            for (std::uint32_t jitter : jitters) {
                const StreamRun run{command, buffer, jitter};
                auto figures = run_stream(relay, sim, run, timing);
                if (!figures) {
                    ++failures;
                    fmt::print("{:<18} {:>4} ms {:>4} ms  failed: {}\n", command_name(command),
                               buffer, jitter, figures.error().joined());
                    continue;
                }
                print_row(run, *figures);
            }

    fmt::print("\nidle, no stream ({} s each){:>24}\n", idle_seconds, "CPU s/min");
    std::vector<Idle> idles{Idle::connect_no_server};
    if (multicast)
        idles.insert(idles.end(), {Idle::multicast_no_mixer, Idle::multicast_bus_off});
    for (Idle idle : idles) {
        auto cpu = run_idle(relay, sim, idle, std::chrono::seconds(idle_seconds));
        if (!cpu) {
            ++failures;
            fmt::print("{:<40}  failed: {}\n", idle_label(idle), cpu.error().joined());
            continue;
        }
        // /proc counts CPU time in clock ticks: below one tick, say so.
        const double tick_per_min =
            60.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_seconds;
        if (*cpu == 0)
            fmt::print("{:<40} {:>9}\n", idle_label(idle), fmt::format("< {:.3f}", tick_per_min));
        else
            fmt::print("{:<40} {:>9.3f}\n", idle_label(idle), *cpu);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
