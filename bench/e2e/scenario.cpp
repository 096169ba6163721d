#include "e2e/scenario.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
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

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A UDP port that was free on 127.0.0.1 a moment ago.
Result<std::uint16_t> free_udp_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail_errno("finding a free port on 127.0.0.1");
    return ntohs(a.sin_port);
}

// One second of a 440 Hz sine riding on an offset, as a 16-bit stereo WAV
// file: never silent, so every silent frame the sink records was put in by
// the relay, and never full scale, so it never looks like a marker. A whole
// number of cycles loops without a seam.
Status write_signal_wav(const std::filesystem::path& path) {
    std::string data;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            data += static_cast<char>(v >> (8 * i) & 0xff);
    };
    constexpr std::uint32_t kFrames = kRate;
    data += "RIFF";
    put(36 + kFrames * 4, 4);
    data += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    data += "data";
    put(kFrames * 4, 4);
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        const auto v = static_cast<std::int16_t>(
            std::lround(9000 + 8000 * std::sin(2 * std::numbers::pi * 440 * n / kRate)));
        put(static_cast<std::uint16_t>(v), 2);
        put(static_cast<std::uint16_t>(v), 2);
    }
    std::ofstream out(path, std::ios::binary);
    if (!(out << data))
        return fail("writing " + path.string());
    return {};
}

std::string tail_of(const std::string& log) {
    constexpr std::size_t kKeep = 600;
    return log.size() <= kKeep ? log : "..." + log.substr(log.size() - kKeep);
}

Error process_error(std::string what, const Process& p) {
    return Error(fmt::format("{}; its log ends:\n{}", what, tail_of(p.err())));
}

// Stops a child with Ctrl-C; an exit other than 0 is an error of the run.
Status stop(Process& p, std::string_view name) {
    p.signal(SIGINT);
    const auto status = p.wait(3s);
    if (status == 0)
        return {};
    return fail(process_error(status ? fmt::format("{} exited with status {}", name, *status)
                                     : fmt::format("{} did not stop within 3 s of Ctrl-C", name),
                              p));
}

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

Result<Peers> peers_for(Command command, std::uint32_t buffer_ms, std::uint32_t jitter_ms,
                        const std::string& wav) {
    auto control = free_udp_port();
    auto group_port = free_udp_port();
    if (!control || !group_port)
        return fail(control ? group_port.error() : control.error());
    const std::string address = fmt::format("127.0.0.1:{}", *control);
    const std::vector<std::string> common{"--marker-every", std::to_string(kMarkerEveryMs),
                                          "--jitter-ms", std::to_string(jitter_ms)};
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
    p.sim_args.insert(p.sim_args.end(), common.begin(), common.end());
    p.relay_args.insert(p.relay_args.end(),
                        {"--buffer-ms", std::to_string(buffer_ms), "--name", kRelayName});
    return p;
}

}  // namespace

std::string_view command_name(Command c) {
    return c == Command::connect ? "connect" : "connect-multicast";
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
    const testing::AlsaTestConfig alsa({testing::SinkDevice{
        .name = "default", .description = "benchmark sink", .log_heard = true}});
    const testing::TempDir dir;
    if (auto st = write_signal_wav(dir.file("signal.wav")); !st)
        return fail(std::move(st.error()));
    auto peers = peers_for(run.command, run.buffer_ms, run.jitter_ms, dir.file("signal.wav"));
    if (!peers)
        return fail(std::move(peers.error()));

    auto sim = Process::start(sim_bin, peers->sim_args);
    if (!sim.wait_for_err(peers->sim_ready, kStartTimeout))
        return fail(process_error("the simulator did not start", sim));
    auto relay = Process::start(relay_bin, peers->relay_args, alsa.env());
    if (!relay.wait_for_err("output:", kStartTimeout))
        return fail(process_error("the relay did not start playing", relay));

    std::this_thread::sleep_for(timing.warm_up);
    const auto before = read_usage(relay.pid());
    const std::int64_t from_ns = monotonic_ns();
    std::this_thread::sleep_for(timing.measure);
    const std::int64_t to_ns = monotonic_ns();
    const auto after = read_usage(relay.pid());
    if (!before || !after)
        return fail(process_error("the relay ended during the run", relay));
    std::this_thread::sleep_for(kTail);
    if (auto st = stop(relay, "the relay"); !st)
        return fail(std::move(st.error()));
    if (auto st = stop(sim, "the simulator"); !st)
        return fail(std::move(st.error()));

    const auto recording = testing::read_recording(alsa.recording_path("default"));
    if (!recording)
        return fail("the sink recorded nothing");
    StreamFigures out;
    out.sink_format = recording->format;
    out.play = measure_play(*recording, testing::read_heard_log(alsa.heard_log_path("default")),
                            parse_markers(sim.out()), std::uint64_t{kMarkerEveryMs} * kRate / 1000,
                            from_ns, to_ns);
    const double seconds = static_cast<double>(to_ns - from_ns) / 1e9;
    out.cpu_s_per_minute = (after->cpu_s - before->cpu_s) / seconds * 60;
    out.peak_rss_kib = after->peak_rss_kib;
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
    auto peers = peers_for(command, 10, 0, dir.file("signal.wav"));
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
    if (auto st = stop(relay, "the relay"); !st)
        return fail(std::move(st.error()));
    if (mixer)
        if (auto st = stop(mixer->process(), "the mixer"); !st)
            return fail(std::move(st.error()));
    return (after->cpu_s - before->cpu_s) / (static_cast<double>(to_ns - from_ns) / 1e9) * 60;
}

}  // namespace tolvane::bench
