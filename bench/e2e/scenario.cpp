#include "e2e/scenario.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "e2e/piped_child.hpp"
#include "e2e/process_usage.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::bench {

namespace {

using namespace std::chrono_literals;
using testing::Process;

constexpr const char* kGroup = "239.0.0.1";
constexpr const char* kRelayName = "bench";
constexpr auto kStartTimeout = 5s;
// After the window, markers sent at its very end still reach the sink.
constexpr auto kTail = 300ms;
// The reference receiver, from the Debian packages socat and alsa-utils.
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kAplay = "/usr/bin/aplay";

// The simulator with its standard input on a FIFO the benchmark types mixer
// commands into. The shell opens the FIFO, so opening the writer waits for it.
class TypedSim {
  public:
    static Result<TypedSim> start(const std::string& sim, const std::vector<std::string>& args) {
        TypedSim t;
        t.dir_ = std::make_unique<testing::TempDir>();
        const std::string fifo = t.dir_->file("stdin").string();
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return fail_errno("making the simulator's input FIFO");
        std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" <\"$SIM_STDIN\"", sim};
        sh.insert(sh.end(), args.begin(), args.end());
        t.process_.emplace(Process::start("/bin/sh", sh, {{"SIM_STDIN", fifo}}));
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        // Opening for writing fails with ENXIO until the reader is there.
        while (!t.writer_.valid() && std::chrono::steady_clock::now() < deadline) {
            t.writer_ = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!t.writer_.valid())
                std::this_thread::sleep_for(5ms);
        }
        if (!t.writer_.valid())
            return fail(
                process_error("the simulator never opened its standard input", *t.process_));
        return t;
    }

    Process& process() { return *process_; }

    Status type(std::string line) const {
        line += '\n';
        if (::write(writer_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return fail_errno("typing a mixer command");
        return {};
    }

  private:
    std::unique_ptr<testing::TempDir> dir_;
    std::optional<Process> process_;
    UniqueFd writer_;
};

struct Peers {
    std::vector<std::string> sim_args;
    std::vector<std::string> relay_args;
    std::string sim_ready;  // what the simulator logs once it listens
};

// The simulator's and the relay's command lines for one run. `shaping`: the
// simulator's send options (jitter, clock, stall, loss). `stats`: the relay
// prints its stats as JSON every second.
Result<Peers> peers_for(Command command, const std::string& buffer,
                        const std::vector<std::string>& shaping, bool adaptive, bool stats,
                        const std::string& wav) {
    auto control = free_udp_port();
    auto group_port = free_udp_port();
    if (!control || !group_port)
        return fail(control ? group_port.error() : control.error());
    const std::string address = fmt::format("127.0.0.1:{}", *control);
    Peers p;
    if (command == Command::connect) {
        p.sim_args = {"broadcast", "--listen", address, "--wav", wav};
        p.relay_args = {"connect", "--server", address};
        p.sim_ready = "broadcaster on";
    } else {
        p.sim_args = {"mixer",
                      "--control",
                      address,
                      "--group",
                      fmt::format("{}:{}", kGroup, *group_port),
                      "--bus",
                      "main=wav:" + wav,
                      "--delay-ms",
                      "0"};
        p.relay_args = {
            "connect-multicast", "--control-server",         address, "--group-addr", kGroup,
            "--group-port",      std::to_string(*group_port)};
        p.sim_ready = "commands on standard input";
    }
    p.sim_args.insert(p.sim_args.end(), {"--marker-every", std::to_string(kMarkerEveryMs)});
    p.sim_args.insert(p.sim_args.end(), shaping.begin(), shaping.end());
    p.relay_args.insert(p.relay_args.end(), {"--buffer-ms", buffer, "--name", kRelayName});
    if (adaptive)
        p.relay_args.push_back("--adaptive");
    if (stats)
        p.relay_args.insert(p.relay_args.end(), {"--stats", "json"});
    return p;
}

// A process whose use is measured over the window: a label and its PID.
struct Measured {
    std::string label;
    pid_t pid = 0;
};

struct Window {
    std::int64_t from_ns = 0, to_ns = 0;
    double cpu_s = 0;
    std::uint64_t peak_rss_kib = 0;
    std::vector<ProcessWakeups> wakeups;
};

// Waits out the warm-up, then measures `processes` for `timing.measure`:
// their CPU time, peak memory and per-thread wake-ups. Fails when one of them
// ended.
Result<Window> measure_window(const std::vector<Measured>& processes, const Timing& timing) {
    std::this_thread::sleep_for(timing.warm_up);
    std::vector<std::optional<ProcessUsage>> before;
    std::vector<std::vector<ThreadSwitches>> switches_before;
    for (const auto& p : processes) {
        before.push_back(read_usage(p.pid));
        switches_before.push_back(read_thread_switches(p.pid));
    }
    Window w;
    w.from_ns = monotonic_ns();
    std::this_thread::sleep_for(timing.measure);
    w.to_ns = monotonic_ns();
    const double seconds = static_cast<double>(w.to_ns - w.from_ns) / 1e9;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto switches_after = read_thread_switches(processes[i].pid);
        const auto after = read_usage(processes[i].pid);
        if (!before[i] || !after)
            return fail(processes[i].label + " ended during the run");
        w.cpu_s += after->cpu_s - before[i]->cpu_s;
        w.peak_rss_kib += after->peak_rss_kib;
        w.wakeups.push_back(
            {processes[i].label, wakeups_per_second(switches_before[i], switches_after, seconds)});
    }
    return w;
}

// Stops the reference receiver: socat on SIGTERM, which closes the pipe, so
// aplay plays what it holds and exits 0 at the end of its input.
Status stop_reference(PipedChild& socat, PipedChild& aplay) {
    socat.signal(SIGTERM);
    const auto socat_status = socat.wait(3s);
    if (socat_status != 0 && socat_status != 128 + SIGTERM)
        return fail(fmt::format("socat {}; its log ends:\n{}",
                                socat_status ? fmt::format("exited with status {}", *socat_status)
                                             : "did not stop within 3 s of SIGTERM",
                                tail_of(socat.err())));
    const auto aplay_status = aplay.wait(3s);
    if (aplay_status != 0)
        return fail(fmt::format("aplay {}; its log ends:\n{}",
                                aplay_status ? fmt::format("exited with status {}", *aplay_status)
                                             : "did not end within 3 s of the end of its input",
                                tail_of(aplay.err())));
    return {};
}

// Waits until a socket is bound to UDP `port` on 127.0.0.1, as the kernel
// lists them; probing by binding the port here would race with the owner.
bool wait_until_bound(std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string local = fmt::format(" 0100007F:{:04X} ", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/udp");
        for (std::string line; std::getline(table, line);)
            if (line.find(local) != std::string::npos)
                return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The figures every mode shares, from the sink's recording and the
// simulator's markers; and the relay's stats (`relay`: none for the
// reference).
Result<StreamFigures> analyse(const testing::AlsaTestConfig& alsa, const Process& sim,
                              const Process* relay, const StreamRun& run, const Window& w) {
    const auto recording = testing::read_recording(alsa.recording_path("default"));
    if (!recording)
        return fail("the sink recorded nothing");
    const auto sent = parse_markers(sim.out());
    StreamFigures out;
    out.sink_format = recording->format;
    if (relay)
        out.relay_readings = relay_readings(relay->out());
    out.relay = relay_figures(out.relay_readings, w.from_ns, w.to_ns);
    out.play = measure_play(*recording, testing::read_heard_log(alsa.heard_log_path("default")),
                            sent, std::uint64_t{kMarkerEveryMs} * kRate / 1000, w.from_ns, w.to_ns);
    out.cpu_s_per_minute = w.cpu_s / (static_cast<double>(w.to_ns - w.from_ns) / 1e9) * 60;
    out.peak_rss_kib = w.peak_rss_kib;
    out.wakeups = w.wakeups;
    out.from_ns = w.from_ns;
    out.to_ns = w.to_ns;
    // The simulator stalls after stall_at ms counted from its first packet,
    // which carries marker 0.
    const auto first =
        std::find_if(sent.begin(), sent.end(), [](const SentMarker& m) { return m.index == 0; });
    if (run.scenario.stall_ms > 0 && first != sent.end()) {
        out.stall_from_ns =
            first->sent_ns + std::int64_t{run.scenario.stall_at_ms.value_or(0)} * 1'000'000;
        out.stall_end_ns = *out.stall_from_ns + std::int64_t{run.scenario.stall_ms} * 1'000'000;
    }
    return out;
}

// A receiver playing a simulator's stream into its own paced test sink,
// started and not stopped yet: the relay, or socat piped into aplay. Owns the
// signal file, the sink's configuration and the processes; dropping it kills
// by PID whatever still runs.
class Player {
  public:
    // `shaping`: the simulator's send options. `latency_run`: whether the
    // sink logs when each period is heard and the relay prints its stats
    // (needed for the latency rows only).
    static Result<Player> start(const std::string& relay_bin, const std::string& sim_bin,
                                const StreamRun& run, const std::vector<std::string>& shaping,
                                bool latency_run) {
        Player p;
        p.dir_ = std::make_unique<testing::TempDir>();
        const std::string wav = p.dir_->file("signal.wav").string();
        if (auto st = write_signal_wav(wav); !st)
            return fail(std::move(st.error()));
        testing::SinkDevice sink{
            .name = "default", .description = "benchmark sink", .log_heard = latency_run};
        // The reference plays what it receives as it is: 16-bit.
        if (run.mode == Mode::reference)
            sink.formats = {"S16_LE"};
        p.alsa_ = std::make_unique<testing::AlsaTestConfig>(std::vector{sink});
        auto started = run.mode == Mode::reference
                           ? p.start_reference(sim_bin, run.reference, wav, shaping)
                           : p.start_relay(relay_bin, sim_bin, run, wav, shaping, latency_run);
        if (!started)
            return fail(std::move(started.error()));
        return p;
    }

    // The processes whose use is the receiver's.
    std::vector<Measured> measured() const {
        if (relay_)
            return {{"tolvane-relay", relay_->pid()}};
        return {{"socat", socat_->pid()}, {"aplay", aplay_->pid()}};
    }

    // `e` with the end of the player's log: why it ended, most likely.
    Error with_log(const Error& e) const {
        if (relay_)
            return process_error(e.joined(), *relay_);
        return Error(fmt::format("{}; aplay's log ends:\n{}", e.joined(), tail_of(aplay_->err())));
    }

    // Stops the receiver and its simulator, each of which must exit cleanly.
    Status stop() {
        if (relay_) {
            if (auto st = stop_process(*relay_, "the relay"); !st)
                return st;
            return stop_process(*sim_, "the simulator");
        }
        if (auto st = stop_process(*sim_, "the simulator"); !st)
            return st;
        return stop_reference(*socat_, *aplay_);
    }

    // Fails, with its log, when a process of the player (or its simulator)
    // has ended.
    Status check_running() {
        const auto exited = [](std::string_view name, int status) {
            return fmt::format("{} exited with status {}", name, status);
        };
        if (auto st = sim_->wait(0ms))
            return fail(process_error(exited("the simulator", *st), *sim_));
        if (relay_) {
            if (auto st = relay_->wait(0ms))
                return fail(process_error(exited("the relay", *st), *relay_));
            return {};
        }
        // aplay first: socat ends on the broken pipe when aplay died.
        for (auto* child : {&*aplay_, &*socat_})
            if (auto st = child->wait(0ms))
                return fail(fmt::format("{}; its log ends:\n{}",
                                        exited(child == &*socat_ ? "socat" : "aplay", *st),
                                        tail_of(child->err())));
        return {};
    }

    const testing::AlsaTestConfig& alsa() const { return *alsa_; }
    const Process& sim() const { return *sim_; }
    const Process* relay() const { return relay_ ? &*relay_ : nullptr; }

  private:
    Player() = default;

    Status start_relay(const std::string& relay_bin, const std::string& sim_bin,
                       const StreamRun& run, const std::string& wav,
                       const std::vector<std::string>& shaping, bool stats) {
        auto peers =
            peers_for(run.command, run.buffer, shaping, run.mode == Mode::adaptive, stats, wav);
        if (!peers)
            return fail(std::move(peers.error()));
        sim_.emplace(start_sender(sim_bin, peers->sim_args));
        if (!sim_->wait_for_err(peers->sim_ready, kStartTimeout))
            return fail(process_error("the simulator did not start", *sim_));
        relay_.emplace(Process::start(relay_bin, peers->relay_args, alsa_->env()));
        if (!relay_->wait_for_err("output:", kStartTimeout))
            return fail(process_error("the relay did not start playing", *relay_));
        return {};
    }

    Status start_reference(const std::string& sim_bin, const ReferenceBuffer& buffer,
                           const std::string& wav, const std::vector<std::string>& shaping) {
        auto port = free_udp_port();
        if (!port)
            return fail(std::move(port.error()));
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return fail_errno("making the pipe from socat to aplay");
        UniqueFd read_end(ends[0]), write_end(ends[1]);
        auto aplay = PipedChild::start(
            kAplay,
            {"-q", "-D", "default", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r",
             std::to_string(kRate), fmt::format("--buffer-time={}", buffer.buffer_us),
             fmt::format("--period-time={}", buffer.period_us)},
            alsa_->env(), read_end.get(), -1);
        if (!aplay)
            return fail(std::move(aplay.error()));
        aplay_.emplace(std::move(*aplay));
        auto socat = PipedChild::start(
            kSocat, {"-u", fmt::format("UDP4-RECV:{},bind=127.0.0.1", *port), "STDOUT"}, {}, -1,
            write_end.get());
        if (!socat)
            return fail(std::move(socat.error()));
        socat_.emplace(std::move(*socat));
        // Only the children hold the pipe now: aplay sees its end when socat ends.
        read_end.reset();
        write_end.reset();
        if (!wait_until_bound(*port, kStartTimeout))
            return fail("socat did not bind its port; its log ends:\n" + tail_of(socat_->err()));

        std::vector<std::string> sim_args{
            "raw", "--to",           fmt::format("127.0.0.1:{}", *port), "--wav",
            wav,   "--marker-every", std::to_string(kMarkerEveryMs)};
        sim_args.insert(sim_args.end(), shaping.begin(), shaping.end());
        sim_.emplace(start_sender(sim_bin, sim_args));
        if (!sim_->wait_for_err("raw sender to", kStartTimeout))
            return fail(process_error("the simulator did not start", *sim_));
        return {};
    }

    // Declared before the processes, so that they are gone when it is removed.
    std::unique_ptr<testing::TempDir> dir_;
    std::unique_ptr<testing::AlsaTestConfig> alsa_;
    std::optional<Process> sim_, relay_;
    std::optional<PipedChild> aplay_, socat_;
};

}  // namespace

std::string_view command_name(Command c) {
    return c == Command::connect ? "connect" : "connect-multicast";
}

std::string_view mode_name(Mode m) {
    switch (m) {
        case Mode::plain:
            return "default";
        case Mode::adaptive:
            return "adaptive";
        case Mode::reference:
            return "socat|aplay";
    }
    return "";
}

std::string_view idle_label(Idle idle) {
    switch (idle) {
        case Idle::connect_no_server:
            return "connect, no broadcaster answering";
        case Idle::multicast_no_mixer:
            return "connect-multicast, no mixer answering";
        case Idle::multicast_bus_off:
            return "connect-multicast, registered, bus off";
    }
    return "";
}

Result<StreamFigures> run_stream(const std::string& relay_bin, const std::string& sim_bin,
                                 const StreamRun& run, const Timing& timing) {
    // Unless told when, stall in the middle of the measuring window.
    const auto mid_window =
        static_cast<std::uint32_t>((timing.warm_up + timing.measure / 2).count());
    StreamRun resolved = run;
    resolved.scenario.stall_at_ms = resolved.scenario.stall_at_ms.value_or(mid_window);
    auto player =
        Player::start(relay_bin, sim_bin, resolved, simulator_args(resolved.scenario, mid_window),
                      /*latency_run=*/true);
    if (!player)
        return fail(std::move(player.error()));
    // Watching from the warm-up on: an under-run just inside the window may
    // follow a stall just before it.
    StallProbe probe;
    auto window = measure_window(player->measured(), timing);
    if (!window)
        return fail(player->with_log(window.error()));
    std::this_thread::sleep_for(kTail);
    auto stalls = probe.stop();
    if (auto st = player->stop(); !st)
        return fail(std::move(st.error()));
    auto figures = analyse(player->alsa(), player->sim(), player->relay(), resolved, *window);
    if (figures) {
        figures->machine_stalls = std::move(stalls);
        figures->probe_cpus = probe.cpus();
        figures->probe_realtime = probe.realtime();
        figures->stalls_dropped = probe.dropped();
    }
    return figures;
}

Result<SideBySide> run_side_by_side(const std::string& relay_bin, const std::string& sim_bin,
                                    const std::vector<Mode>& modes, const std::string& buffer,
                                    const ReferenceBuffer& reference, const Timing& timing) {
    SendScenario steady;
    steady.name = "steady";
    const auto shaping = simulator_args(steady, 0);
    // One receiver, its processes, and what was last read of them.
    struct Sampled {
        Player player;
        std::vector<Measured> processes;
        std::vector<std::vector<ThreadRunTime>> run_times;  // per process
        std::vector<std::vector<ThreadSwitches>> switches;  // per process, at the start
        std::uint64_t total_ns = 0;
        CpuUse use;
    };
    std::vector<Sampled> players;
    players.reserve(modes.size());
    for (Mode mode : modes) {
        auto player =
            Player::start(relay_bin, sim_bin, {Command::connect, mode, buffer, reference, steady},
                          shaping, /*latency_run=*/false);
        if (!player)
            return fail(fmt::format("{}: {}", mode_name(mode), player.error().joined()));
        auto processes = player->measured();
        CpuUse use;
        use.mode = mode;
        players.push_back({std::move(*player), std::move(processes), {}, {}, 0, std::move(use)});
    }
    std::this_thread::sleep_for(timing.warm_up);

    // Reads every player's processes; returns the run time each player gained
    // since the last reading.
    const auto sample = [&]() -> Result<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> gained;
        for (auto& p : players) {
            if (auto st = p.player.check_running(); !st)
                return fail(fmt::format("{}: {}", mode_name(p.use.mode), st.error().joined()));
            std::uint64_t sum = 0;
            p.run_times.resize(p.processes.size());
            for (std::size_t i = 0; i < p.processes.size(); ++i) {
                auto now = read_thread_run_times(p.processes[i].pid);
                sum += run_time_between(p.run_times[i], now);
                p.run_times[i] = std::move(now);
            }
            gained.push_back(sum);
        }
        return gained;
    };
    if (auto first = sample(); !first)
        return fail(std::move(first.error()));
    for (auto& p : players)
        for (const auto& m : p.processes)
            p.switches.push_back(read_thread_switches(m.pid));
    StallProbe probe;
    const std::int64_t from_ns = monotonic_ns();
    std::int64_t last_ns = from_ns;
    // Sampled on a fixed grid, so the sampling's own delays do not add up.
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.measure).count();
    for (std::int64_t k = 1; k <= seconds; ++k) {
        std::this_thread::sleep_until(start + std::chrono::seconds(k));
        const std::int64_t now_ns = monotonic_ns();
        auto gained = sample();
        if (!gained)
            return fail(std::move(gained.error()));
        const double interval_s = static_cast<double>(now_ns - last_ns) / 1e9;
        last_ns = now_ns;
        for (std::size_t i = 0; i < players.size(); ++i) {
            players[i].total_ns += (*gained)[i];
            players[i].use.per_second.push_back(static_cast<double>((*gained)[i]) / 1e9 /
                                                interval_s * 60);
        }
    }
    SideBySide out{
        .uses = {}, .machine_stalls = probe.stop(), .from_ns = from_ns, .to_ns = last_ns};
    const double window_s = static_cast<double>(last_ns - from_ns) / 1e9;
    for (auto& p : players) {
        for (std::size_t i = 0; i < p.processes.size(); ++i)
            p.use.wakeups.push_back(
                {p.processes[i].label,
                 wakeups_per_second(p.switches[i], read_thread_switches(p.processes[i].pid),
                                    window_s)});
        p.use.cpu_s_per_minute = static_cast<double>(p.total_ns) / 1e9 / window_s * 60;
    }

    for (auto& p : players) {
        if (auto st = p.player.stop(); !st)
            return fail(fmt::format("{}: {}", mode_name(p.use.mode), st.error().joined()));
        out.uses.push_back(std::move(p.use));
    }
    return out;
}

Result<double> run_idle(const std::string& relay_bin, const std::string& sim_bin, Idle idle,
                        std::chrono::milliseconds measure) {
    const testing::AlsaTestConfig alsa(
        {testing::SinkDevice{.name = "default", .description = "benchmark sink"}});
    const Command command =
        idle == Idle::connect_no_server ? Command::connect : Command::connect_multicast;
    const testing::TempDir dir;
    if (auto st = write_signal_wav(dir.file("signal.wav")); !st)
        return fail(std::move(st.error()));
    auto peers = peers_for(command, "10", {}, false, false, dir.file("signal.wav"));
    if (!peers)
        return fail(std::move(peers.error()));

    std::optional<TypedSim> mixer;
    if (idle == Idle::multicast_bus_off) {
        auto started = TypedSim::start(sim_bin, peers->sim_args);
        if (!started)
            return fail(std::move(started.error()));
        mixer.emplace(std::move(*started));
        if (!mixer->process().wait_for_err(peers->sim_ready, kStartTimeout))
            return fail(process_error("the mixer did not start", mixer->process()));
    }
    auto relay = Process::start(relay_bin, peers->relay_args, alsa.env());
    if (mixer) {
        if (!relay.wait_for_err("registered (bus=", kStartTimeout))
            return fail(process_error("the relay did not register", relay));
        if (auto st = mixer->type(fmt::format("assign {} off", kRelayName)); !st)
            return fail(std::move(st.error()));
        if (!relay.wait_for_err("bus assigned to off", kStartTimeout))
            return fail(process_error("the relay was not assigned bus off", relay));
    }
    std::this_thread::sleep_for(1s);
    const auto before = read_usage(relay.pid());
    const std::int64_t from_ns = monotonic_ns();
    std::this_thread::sleep_for(measure);
    const std::int64_t to_ns = monotonic_ns();
    const auto after = read_usage(relay.pid());
    if (!before || !after)
        return fail(process_error("the relay ended during the run", relay));
    if (auto st = stop_process(relay, "the relay"); !st)
        return fail(std::move(st.error()));
    if (mixer)
        if (auto st = stop_process(mixer->process(), "the mixer"); !st)
            return fail(std::move(st.error()));
    return (after->cpu_s - before->cpu_s) / (static_cast<double>(to_ns - from_ns) / 1e9) * 60;
}

}  // namespace tolvane::bench
