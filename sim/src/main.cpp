// tolvane-sim: a broadcaster server and a mixer that speak the relay's
// protocols, to try a relay against and to test it end to end.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "core/log.hpp"
#include "sim/broadcast_server.hpp"
#include "sim/broadcast_wire.hpp"
#include "sim/group_option.hpp"
#include "sim/mixer_server.hpp"
#include "sim/mixer_wire.hpp"
#include "sim/stop_signal.hpp"

namespace {

constexpr int kUsageError = 2;

void add_jitter_option(CLI::App* app, std::uint32_t& jitter_ms) {
    app->add_option("--jitter-ms", jitter_ms, "delay each packet by a random 0..N ms")
        ->type_name("N")
        ->check(CLI::Range(0u, 100u))
        ->capture_default_str();
}

void add_marker_option(CLI::App* app, std::optional<std::uint32_t>& every_ms) {
    app->add_option("--marker-every", every_ms,
                    "put a latency marker (4 full-scale frames) into the audio every MS and "
                    "print \"marker K T\" on stdout, T its send time in CLOCK_MONOTONIC ns")
        ->type_name("MS")
        ->check(CLI::Range(1u, 3600000u));
}

// `help [COMMAND]`: the help of the program or of one command, as --help
// would print it.
int print_help(const CLI::App& app, const std::optional<std::string>& command) {
    const CLI::App* of = &app;
    std::string path = app.get_name();
    if (command) {
        auto found =
            app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == *command; });
        if (found.empty()) {
            std::fprintf(stderr, "unknown command \"%s\"\nRun with --help for more information.\n",
                         command->c_str());
            return kUsageError;
        }
        of = found.front();
        path += " " + *command;
    }
    // Straight to the formatter: App::help() would show the help of the
    // command that was parsed, `help` itself.
    std::fputs(app.get_formatter()->make_help(of, path, CLI::AppFormatMode::Normal).c_str(),
               stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvane;
    // Before any thread exists: the same logging set-up as the relay's.
    ::setenv(log::kFilterVar, "info", /*overwrite=*/0);
    log::init_from_env();

    CLI::App app{"Broadcaster server and mixer simulator for tolvane-relay", "tolvane-sim"};
    app.set_version_flag("--version", "tolvane-sim 0.1.0");
    app.require_subcommand(1);

    sim::BroadcastOptions b;
    std::optional<double> tone;
    std::optional<std::string> wav;
    std::optional<std::uint32_t> rate;
    std::optional<unsigned> reject;
    std::optional<std::uint32_t> marker_every;
    auto* broadcast = app.add_subcommand("broadcast", "a broadcaster server for `connect`");
    broadcast->add_option("--listen", b.listen, "address to answer on, host:port")
        ->capture_default_str();
    auto* tone_opt = broadcast->add_option("--tone", tone, "send a sine tone of HZ (default 440)")
                         ->type_name("HZ");
    broadcast->add_option("--wav", wav, "send a 16-bit PCM WAV file, looped")
        ->type_name("FILE")
        ->excludes(tone_opt);
    broadcast->add_option("--rate", rate, "sample rate in Hz (default 48000, or the WAV file's)")
        ->check(CLI::Range(8000u, 192000u));
    broadcast->add_option("--frames-per-packet", b.frames_per_packet, "frames in each AUDIO packet")
        ->check(CLI::Range(1u, sim::wire::kMaxAudioFrames))
        ->capture_default_str();
    broadcast->add_option("--reject", reject, "answer every REGISTER with REJECT CODE")
        ->type_name("CODE")
        ->check(CLI::Range(0u, 255u));
    add_jitter_option(broadcast, b.jitter_ms);
    add_marker_option(broadcast, marker_every);

    sim::MixerOptions m;
    auto* mixer = app.add_subcommand("mixer", "a mixer for `connect-multicast` (multicast!)");
    mixer->add_option("--control", m.control, "control-plane address, host:port")
        ->capture_default_str();
    auto* group_opt =
        mixer->add_option("--group", m.group, "multicast group and port")->capture_default_str();
    std::optional<std::string> group_addr;
    std::optional<std::uint16_t> group_port;
    // The relay's shapes of the same setting; each names its half of --group.
    mixer->add_option("--group-addr", group_addr, "multicast group address (default 239.0.0.1)")
        ->type_name("ADDR")
        ->excludes(group_opt);
    mixer->add_option("--group-port", group_port, "multicast group port (default 5006)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535))
        ->excludes(group_opt);
    mixer
        ->add_option("--bus", m.buses,
                     "a bus and its audio: NAME=tone:HZ, NAME=wav:FILE or NAME=silence; "
                     "repeatable, the first is the one a relay is welcomed to "
                     "(default main=tone:440)")
        ->type_name("NAME=SOURCE");
    mixer->add_option("--delay-ms", m.delay_ms, "delay given to relays in the welcome")
        ->type_name("N")
        ->capture_default_str();
    mixer->add_option("--multicast-if", m.multicast_if, "IPv4 address of the sending interface")
        ->type_name("ADDR")
        ->capture_default_str();
    mixer->add_option("--frames-per-packet", m.frames_per_packet, "frames in each MC_AUDIO packet")
        ->check(CLI::Range(1u, sim::wire::kMaxMcAudioFrames))
        ->capture_default_str();
    add_jitter_option(mixer, m.jitter_ms);
    add_marker_option(mixer, m.marker_every_ms);

    std::optional<std::string> help_word;
    auto* help = app.add_subcommand("help", "print the help of the program or of one command");
    help->add_option("COMMAND", help_word, "the command whose help to print");

    try {
        app.parse(argc, argv);
        if (help->parsed())
            return print_help(app, help_word);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsageError;
    }

    if (auto st = sim::install_stop_handlers(); !st) {
        std::fputs(st.error().report().c_str(), stderr);
        return 1;
    }
    Status result;
    if (broadcast->parsed()) {
        b.tone_hz = tone;
        b.wav = wav;
        b.sample_rate = rate;
        if (reject)
            b.reject_code = static_cast<std::uint8_t>(*reject);
        b.marker_every_ms = marker_every;
        result = sim::run_broadcast(b);
    } else {
        m.group = sim::group_endpoint(m.group, group_addr, group_port);
        result = sim::run_mixer(m);
    }
    if (!result) {
        std::fputs(result.error().report().c_str(), stderr);
        return 1;
    }
    return 0;
}
