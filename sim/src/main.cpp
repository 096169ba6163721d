// tolvane-sim: a broadcaster server and a mixer that speak the relay's
// protocols, to try a relay against and to test it end to end, and a raw
// sender of the same audio for a reference receiver.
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
#include "sim/raw_sender.hpp"
#include "sim/sim_log.hpp"
#include "sim/stop_signal.hpp"

namespace {

using namespace tolvane;

// The exit status for a bad command line or an unknown help topic, distinct from 1, which means
// that set-up or the run itself failed.
constexpr int kUsageError = 2;

// The options every sending command shares: how its packets leave, and the
// latency markers in its audio.
struct SendCli {
    // The parser writes straight into this member for the single-value options. The optionals
    // below hold values that finished() must pair up first, except marker_every_ms, which main()
    // copies on its own.
    sim::SendShaping shaping;
    std::optional<std::uint32_t> marker_every_ms;
    std::optional<std::uint32_t> stall_at_ms;
    std::optional<std::uint32_t> stall_ms;
    std::optional<std::uint32_t> burst_loss;
    std::optional<std::uint32_t> burst_every_ms;

    // The options keep references to this object's members, so it must stay in place until parsing
    // is done.
    void add_to(CLI::App* app) {
        app->add_option("--jitter-ms", shaping.jitter_ms, "delay each packet by a random 0..N ms")
            ->type_name("N")
            ->check(CLI::Range(0u, 100u))
            ->capture_default_str();
        app->add_option("--marker-every", marker_every_ms,
                        "put a latency marker (4 full-scale frames) into the audio every MS and "
                        "print \"marker K T\" on stdout, T its send time in CLOCK_MONOTONIC ns")
            ->type_name("MS")
            ->check(CLI::Range(1u, 3600000u));
        // At 48000 frames per second, 100 ppm gives 48004.8 frames per second. The limits of
        // 100000 either way mean 10 percent, or 43200 to 52800 at that rate, so the rate stays
        // positive.
        app->add_option("--ppm", shaping.ppm,
                        "the sender's clock runs N ppm fast (negative: slow): packets leave at "
                        "rate*(1+N/10^6) frames per second; the audio is the same")
            ->type_name("N")
            ->check(CLI::Range(-100000, 100000));
        // Zero is allowed and puts the stall at the very start of sending, while the length below
        // must be at least 1 ms. The upper limits are 24 hours for the start and one hour for the
        // length.
        auto* at = app->add_option("--stall-at-ms", stall_at_ms,
                                   "after T ms of sending, hold the packets for --stall-ms, "
                                   "then send them at once, as a stalled network delivers them")
                       ->type_name("T")
                       ->check(CLI::Range(0u, 86400000u));
        auto* length = app->add_option("--stall-ms", stall_ms, "the length of that stall")
                           ->type_name("D")
                           ->check(CLI::Range(1u, 3600000u));
        // Each option requires the other, so giving just one is a usage error rather than a
        // setting that finished() would silently drop.
        at->needs(length);
        length->needs(at);
        app->add_option("--loss-percent", shaping.loss_percent,
                        "lose each packet with probability P% (its sequence number is used)")
            ->type_name("P")
            ->check(CLI::Range(0.0, 100.0));
        auto* burst = app->add_option("--burst-loss", burst_loss,
                                      "lose N packets in a row every --burst-every-ms (their "
                                      "sequence numbers are used)")
                          ->type_name("N")
                          ->check(CLI::Range(1u, 100000u));
        auto* every = app->add_option("--burst-every-ms", burst_every_ms,
                                      "how often the --burst-loss bursts come, in ms of the "
                                      "stream; the first after T ms")
                          ->type_name("T")
                          ->check(CLI::Range(1u, 86400000u));
        // The same mutual requirement as for the stall: a burst length means nothing without its
        // interval.
        burst->needs(every);
        every->needs(burst);
        app->add_option("--seed", shaping.seed,
                        "seed for jitter and loss, to repeat a run (default: random)")
            ->type_name("N");
    }

    // After parsing: the stall from its two options.
    sim::SendShaping finished() const {
        // Works on a copy, so the parsed values stay as they were. With --stall-at-ms 2000 and
        // --stall-ms 500 the copy gets Stall{2000, 500}; without them its stall keeps the default.
        sim::SendShaping s = shaping;
        if (stall_at_ms && stall_ms)
            s.stall = sim::Stall{*stall_at_ms, *stall_ms};
        if (burst_loss && burst_every_ms)
            s.burst_loss = sim::BurstLoss{*burst_loss, *burst_every_ms};
        return s;
    }
};

// The audio options of the unicast senders: tone or WAV file, rate, packet size.
struct SourceCli {
    // These three stay empty when not given, because their defaults depend on each other: a
    // missing rate means 48000 Hz for a tone but the file's own rate for a WAV file.
    std::optional<double> tone;
    std::optional<std::string> wav;
    std::optional<std::uint32_t> rate;
    // At 48000 Hz, 240 frames are 5 ms of audio.
    std::uint32_t frames_per_packet = 240;

    // The caller passes the largest frame count its packet format allows and the packet's name for
    // the help text, since the two commands that use this differ in both.
    void add_to(CLI::App* app, std::uint32_t max_frames, const char* packet) {
        auto* tone_opt = app->add_option("--tone", tone, "send a sine tone of HZ (default 440)")
                             ->type_name("HZ");
        // A stream has one source, so --wav together with --tone is rejected while parsing.
        app->add_option("--wav", wav, "send a 16-bit PCM WAV file, looped")
            ->type_name("FILE")
            ->excludes(tone_opt);
        // Only the range is checked here. Whether the rate agrees with a WAV file can be known
        // only after the file has been loaded.
        app->add_option("--rate", rate, "sample rate in Hz (default 48000, or the WAV file's)")
            ->check(CLI::Range(8000u, 192000u));
        app->add_option("--frames-per-packet", frames_per_packet,
                        std::string("frames in each ") + packet)
            ->check(CLI::Range(1u, max_frames))
            ->capture_default_str();
    }
};

// `help [COMMAND]`: the help of the program or of one command, as --help
// would print it.
int print_help(const CLI::App& app, const std::optional<std::string>& command) {
    const CLI::App* of = &app;
    std::string path = app.get_name();
    if (command) {
        // With a filter, get_subcommands() searches the defined commands; without one it would
        // return only those parsed, which here is `help` itself.
        auto found =
            app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == *command; });
        if (found.empty()) {
            std::fprintf(stderr, "unknown command \"%s\"\nRun with --help for more information.\n",
                         command->c_str());
            return kUsageError;
        }
        of = found.front();
        // The usage line then reads "tolvane-sim mixer", for example, as it would after `mixer
        // --help`.
        path += " " + *command;
    }
    // Straight to the formatter: App::help() would show the help of the
    // command that was parsed, `help` itself.
    std::fputs(app.get_formatter()->make_help(of, path, CLI::AppFormatMode::Normal).c_str(),
               stdout);
    return 0;
}

}  // namespace

// Exit status is 0 for success, help and version, 1 for a failure at run time and 2 for a usage
// error. A log filter already set in the environment wins over "info", because setenv() is told
// not to overwrite.
int main(int argc, char** argv) {
    // Before any thread exists: the same logging set-up as the relay's.
    ::setenv(log::kFilterVar, "info", /*overwrite=*/0);
    static constexpr std::string_view kTargets[] = {sim::kSim};
    log::init_from_env(kTargets);

    CLI::App app{"Broadcaster server, mixer and raw sender simulator for tolvane-relay",
                 "tolvane-sim"};
    app.set_version_flag("--version", "tolvane-sim 0.1.0");
    // Exactly one command must be given. The dispatch at the end relies on this: once `help`,
    // broadcast and mixer are ruled out, the command must be raw.
    app.require_subcommand(1);

    // Each command has its own option objects, so values do not leak between commands. They are
    // declared at this level because the parser holds references to them until parse() returns.
    sim::BroadcastOptions b;
    SourceCli b_source;
    SendCli b_send;
    // Empty means that no code was given, and b.reject_code then keeps its default. The range
    // check below makes the later cast to 8 bits lossless.
    std::optional<unsigned> reject;
    auto* broadcast = app.add_subcommand("broadcast", "a broadcaster server for `connect`");
    broadcast->add_option("--listen", b.listen, "address to answer on, host:port")
        ->capture_default_str();
    b_source.add_to(broadcast, sim::wire::kMaxAudioFrames, "AUDIO packet");
    broadcast->add_option("--reject", reject, "answer every REGISTER with REJECT CODE")
        ->type_name("CODE")
        ->check(CLI::Range(0u, 255u));
    b_send.add_to(broadcast);

    sim::MixerOptions m;
    SendCli m_send;
    auto* mixer = app.add_subcommand("mixer", "a mixer for `connect-multicast` (multicast!)");
    mixer->add_option("--control", m.control, "control-plane address, host:port")
        ->capture_default_str();
    // The option pointer is kept so that the two half options below can exclude it.
    auto* group_opt =
        mixer->add_option("--group", m.group, "multicast group and port")->capture_default_str();
    std::optional<std::string> group_addr;
    std::optional<std::uint16_t> group_port;
    // The relay's shapes of the same setting; each names its half of --group.
    mixer->add_option("--group-addr", group_addr, "multicast group address (default 239.0.0.1)")
        ->type_name("ADDR")
        ->excludes(group_opt);
    // Port 0 is refused, as it cannot name a destination.
    mixer->add_option("--group-port", group_port, "multicast group port (default 5006)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535))
        ->excludes(group_opt);
    // The text is only stored here, with no check attached, so a malformed bus passes the parser.
    // The part after NAME= has the forms that AudioSource::from_spec() accepts.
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
    m_send.add_to(mixer);

    sim::RawOptions r;
    SourceCli r_source;
    SendCli r_send;
    auto* raw = app.add_subcommand(
        "raw", "the broadcaster's audio as plain 16-bit stereo datagrams, no header, to one host");
    // Required only when the raw command is the one chosen.
    raw->add_option("--to", r.to, "where to send, host:port")->required();
    r_source.add_to(raw, sim::kMaxRawFrames, "datagram");
    r_send.add_to(raw);

    std::optional<std::string> help_word;
    auto* help = app.add_subcommand("help", "print the help of the program or of one command");
    // A name without dashes makes this a positional argument, and it may be left out to get the
    // program's own help.
    help->add_option("COMMAND", help_word, "the command whose help to print");

    try {
        app.parse(argc, argv);
        if (help->parsed())
            return print_help(app, help_word);
    } catch (const CLI::Success& e) {
        // Success covers --help and --version. It derives from ParseError, so it must be caught
        // first or both would end as usage errors.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; the library's own exit code is dropped in favour of
        // the single usage code.
        app.exit(e);
        return kUsageError;
    }

    // Installed after parsing, so help and usage errors return without it, and before any sender
    // runs.
    if (auto st = sim::install_stop_handlers(); !st) {
        std::fputs(st.error().report().c_str(), stderr);
        return 1;
    }
    Status result;
    if (broadcast->parsed()) {
        // Unset optionals are passed on as they are, which leaves the choice of defaults to the
        // code that opens the source.
        b.tone_hz = b_source.tone;
        b.wav = b_source.wav;
        b.sample_rate = b_source.rate;
        b.frames_per_packet = b_source.frames_per_packet;
        if (reject)
            b.reject_code = static_cast<std::uint8_t>(*reject);
        b.shaping = b_send.finished();
        b.marker_every_ms = b_send.marker_every_ms;
        result = sim::run_broadcast(b);
    } else if (mixer->parsed()) {
        // --group excludes both halves, so when either half is given m.group still holds its
        // default here.
        m.group = sim::group_endpoint(m.group, group_addr, group_port);
        m.shaping = m_send.finished();
        m.marker_every_ms = m_send.marker_every_ms;
        result = sim::run_mixer(m);
    } else {
        r.tone_hz = r_source.tone;
        r.wav = r_source.wav;
        r.sample_rate = r_source.rate;
        r.frames_per_packet = r_source.frames_per_packet;
        r.shaping = r_send.finished();
        r.marker_every_ms = r_send.marker_every_ms;
        result = sim::run_raw(r);
    }
    if (!result) {
        std::fputs(result.error().report().c_str(), stderr);
        return 1;
    }
    return 0;
}
