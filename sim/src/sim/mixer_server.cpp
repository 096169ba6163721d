/*
 * Two threads share the work. The calling thread checks the options and opens both sockets, then
 * starts a sender that renders, encodes and multicasts the buses, while it polls the control
 * socket and standard input itself and hands what arrives to the control plane. Both threads use
 * the same bus vector without a lock: the sender changes sources and sequence numbers, the control
 * plane reads only bus names. The relay table stays with the polling thread and supplies the
 * address each typed command is sent to.
 */
#include "sim/mixer_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/socket.hpp"
#include "core/worker_thread.hpp"
#include "sim/audio_source.hpp"
#include "sim/bus_config.hpp"
#include "sim/control_wire.hpp"
#include "sim/datagram_socket.hpp"
#include "sim/guarded.hpp"
#include "sim/latency_marker.hpp"
#include "sim/mixer_command.hpp"
#include "sim/mixer_relay_table.hpp"
#include "sim/mixer_wire.hpp"
#include "sim/paced_loop.hpp"
#include "sim/pacer.hpp"
#include "sim/printable.hpp"
#include "sim/sim_log.hpp"
#include "sim/stop_signal.hpp"

namespace tolvane::sim {

namespace {

using namespace std::chrono_literals;
// The relay plays multicast audio at 48000 Hz.
constexpr std::uint32_t kMixerRate = 48000;
// Relays send a heartbeat every 2 s; five missed ones and a relay is forgotten.
constexpr auto kRelayTimeout = 10s;

struct Bus {
    BusConfig config;
    AudioSource source;
    // Counted per bus and advanced for lost packets too; after 2^32 - 1 it wraps to 0.
    std::uint32_t next_seq = 0;
};

Result<std::vector<Bus>> make_buses(const std::vector<std::string>& options) {
    std::vector<std::string> specs = options;
    // Guarantees at least one bus on success, which the control plane relies on when it names the
    // first bus in its welcome.
    if (specs.empty())
        specs.emplace_back("main=tone:440");
    std::vector<Bus> buses;
    for (const auto& spec : specs) {
        auto config = parse_bus_option(spec);
        if (!config)
            return fail(std::move(config.error()));
        // Each new bus is compared with those already accepted. A repeated name is an error,
        // because commands and the welcome refer to buses by name; a repeated code still works on
        // the wire, so it only earns a warning.
        for (const auto& b : buses) {
            if (b.config.name == config->name)
                return fail(fmt::format("bus \"{}\" is configured twice", config->name));
            if (b.config.code == config->code)
                log::warn(kSim, "buses \"{}\" and \"{}\" share bus code {}; a relay plays both",
                          b.config.name, config->name, config->code);
        }
        auto source = AudioSource::from_spec(config->source_spec, kMixerRate);
        if (!source)
            return fail(std::move(source.error()).context("bus " + config->name));
        buses.push_back(Bus{std::move(*config), std::move(*source)});
    }
    return buses;
}

// The "mc-tx" thread: one MC_AUDIO datagram per bus and packet period. A
// latency marker goes into every bus at once.
void multicast_loop(int fd, const SocketAddress& group, std::vector<Bus>& buses,
                    const MixerOptions& options, const std::atomic<bool>& running) {
    const std::uint32_t fpp = options.frames_per_packet;
    // Interleaved stereo: two samples of two bytes make four bytes a frame. With 240 frames that
    // is 480 samples and a packet of 6 + 960 = 966 bytes. Both buffers are reused for every bus
    // and packet.
    std::vector<std::int16_t> frames(2 * fpp);
    std::vector<std::byte> packet(wire::kMcAudioHeaderBytes + 4 * fpp);
    std::optional<MarkerSchedule> markers;
    // Milliseconds become frames: 500 ms gives 500 * 48000 / 1000 = 24000. The product is taken in
    // 64 bits because it passes 2^32 from about 89 s upwards.
    if (options.marker_every_ms)
        markers.emplace(std::uint64_t{*options.marker_every_ms} * kMixerRate / 1000);
    // Remembers whether the previous send failed, so that an unbroken run of failures is logged
    // once instead of at every packet.
    bool send_failed = false;
    auto keep_going = [&] { return running.load() && !stop_requested(); };
    // The activity check is constantly true, so this stream never pauses, whether or not a relay
    // is registered.
    run_paced(
        {kMixerRate, fpp, options.shaping}, keep_going, [] { return true; },
        [&](std::uint64_t n, bool lost) {
            // Packet n starts at frame n * fpp, so with 240 frames packet 100 starts at frame
            // 24000. The schedule is asked once per packet, outside the bus loop, so all buses
            // carry the marker in the same packet.
            const auto marker = markers ? markers->marker_in(n * fpp, fpp) : std::nullopt;
            // Taken once before any bus is rendered, so the reported time is the same for all of
            // them and slightly earlier than the actual sends.
            const std::int64_t sent_ns = monotonic_ns();
            for (auto& bus : buses) {
                bus.source.render(frames);
                if (marker)
                    write_marker(frames);
                const std::size_t size =
                    wire::encode_mc_audio(packet, bus.config.code, bus.next_seq++, frames);
                // Skips only the send. The audio has been rendered and the sequence number used,
                // so the receiver sees a gap in the numbers and the sound continues where it would
                // have been.
                if (lost)
                    continue;
                auto st = send_to(fd, group, std::span(packet.data(), size));
                if (!st && !send_failed)
                    log::warn(kSim, "multicast send to {} failed: {}", group.to_string(),
                              st.error().joined());
                send_failed = !st;
            }
            if (marker)
                print_marker(*marker, sent_ns);
        });
}

class ControlPlane {
  public:
    ControlPlane(int fd, const std::vector<Bus>& buses, double delay_ms)
        : fd_(fd), buses_(buses), delay_ms_(delay_ms) {}

    // Parses one message, updates the relay table and replies to the address it came from. A
    // message that does not parse is logged and gets no reply.
    void on_datagram(std::string_view text, const SocketAddress& from) {
        auto event = wire::parse_relay_event(text);
        if (!event) {
            log::warn(kSim, "bad control message from {}: {}", from.to_string(),
                      event.error().joined());
            return;
        }
        // For log lines only; the table is keyed by the name exactly as received.
        const std::string name = printable(event->name);
        const auto now = std::chrono::steady_clock::now();
        switch (event->op) {
            case wire::RelayOp::Register:
                // The result is ignored because a registration gets a welcome whether the name is
                // new, known or moved.
                relays_.seen(event->name, from, now);
                send(from, wire::encode_welcome(buses_.front().config.name, delay_ms_));
                log::info(kSim, "relay \"{}\" registered from {}: bus {}, delay {} ms", name,
                          from.to_string(), buses_.front().config.name, delay_ms_);
                return;
            case wire::RelayOp::Heartbeat:
                // A heartbeat also adds an unknown name, so a relay that registered with an
                // earlier run of the mixer can be commanded again without registering anew. The
                // outcome only selects the log line; the pong follows in all three cases.
                switch (relays_.seen(event->name, from, now)) {
                    case MixerRelayTable::Seen::New:
                        log::info(kSim, "relay \"{}\" at {} known from its heartbeat", name,
                                  from.to_string());
                        break;
                    case MixerRelayTable::Seen::Moved:
                        log::warn(kSim, "relay \"{}\" now writes from {}", name, from.to_string());
                        break;
                    case MixerRelayTable::Seen::Known:
                        log::debug(kSim, "heartbeat from \"{}\" ({})", name, from.to_string());
                        break;
                }
                send(from, wire::encode_pong());
                return;
            case wire::RelayOp::Bye:
                if (relays_.remove(event->name, from))
                    log::info(kSim, "relay \"{}\" ({}) said bye", name, from.to_string());
                else
                    log::warn(kSim, "bye from unknown relay \"{}\" at {}; ignored", name,
                              from.to_string());
                return;
        }
    }

    void on_command_line(std::string_view line) {
        auto command = parse_mixer_command(line);
        if (!command) {
            log::warn(kSim, "{}", command.error().joined());
            return;
        }
        if (auto* c = std::get_if<SetDelayCommand>(&*command)) {
            // The pointer stays good through this branch because nothing here changes the table.
            if (const auto* relay = known(c->relay)) {
                send(relay->address, wire::encode_set_session_delay(c->relay, c->delay_ms));
                log::info(kSim, "relay \"{}\" ({}): set_session_delay {} ms", printable(c->relay),
                          relay->address.to_string(), c->delay_ms);
            }
        } else if (auto* a = std::get_if<AssignCommand>(&*command)) {
            if (const auto* relay = known(a->relay)) {
                // Only a warning: the assignment is sent anyway. "off" is exempt because it means
                // no bus, so it is not looked up among the configured ones.
                if (a->bus != "off" && !sends_bus(a->bus))
                    log::warn(kSim, "bus \"{}\" is not sent by this mixer", printable(a->bus));
                send(relay->address, wire::encode_set_relay_assignment(a->relay, a->bus));
                log::info(kSim, "relay \"{}\" ({}): set_relay_assignment {}", printable(a->relay),
                          relay->address.to_string(), printable(a->bus));
            }
        } else if (std::holds_alternative<ListRelaysCommand>(*command)) {
            // The listing is the command's own output.
            for (const auto& r : relays_.entries())
                fmt::print("{}\t{}\n", printable(r.name), r.address.to_string());
            if (relays_.entries().empty())
                fmt::print("no relays\n");
            // Stdout is usually fully buffered when it is a pipe, so without the flush a program
            // reading the listing could wait for it.
            std::fflush(stdout);
        }
    }

    // Runs on each round of the poll loop before input is handled, so a relay whose heartbeat
    // arrives after its timeout is first dropped and then added as new.
    void expire() {
        for (const auto& r : relays_.expire(std::chrono::steady_clock::now(), kRelayTimeout))
            log::info(kSim, "relay \"{}\" ({}) timed out: no heartbeat for {} s", printable(r.name),
                      r.address.to_string(), kRelayTimeout.count());
    }

  private:
    // Looks a relay up for a command and, on a miss, logs the names that would have worked, so
    // callers need only skip the command on null.
    const MixerRelayTable::Entry* known(const std::string& name) const {
        if (const auto* r = relays_.find(name))
            return r;
        std::string names;
        for (const auto& r : relays_.entries())
            names += (names.empty() ? "\"" : ", \"") + printable(r.name) + "\"";
        log::warn(kSim, "no relay named \"{}\" is registered (known: {})", printable(name),
                  names.empty() ? "none" : names);
        return nullptr;
    }

    bool sends_bus(const std::string& name) const {
        for (const auto& b : buses_)
            if (b.config.name == name)
                return true;
        return false;
    }

    // A failed send is logged and not retried; the table entry stays until it times out or says
    // goodbye.
    void send(const SocketAddress& to, const std::string& message) {
        if (auto st = send_to(fd_, to, std::as_bytes(std::span(message.data(), message.size())));
            !st)
            log::warn(kSim, "control send to {} failed: {}", to.to_string(), st.error().joined());
    }

    int fd_;
    // Refers to the caller's vector, which must outlive this object. The sender thread changes the
    // source and next_seq of these buses meanwhile, so read only config here.
    const std::vector<Bus>& buses_;
    double delay_ms_;
    MixerRelayTable relays_;
};

Result<in_addr> parse_interface(const std::string& text) {
    in_addr a{};
    // inet_pton returns 1 only for a full dotted address, so an interface name such as "eth0" is
    // refused.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return fail(fmt::format("--multicast-if \"{}\" is not an IPv4 address", text));
    return a;
}

// Standard input, read without blocking the loop; watched until it ends.
class StdinCommands {
  public:
    bool open() const { return open_; }

    // Does a single read per call, so it should follow a poll that reported input. One read may
    // bring several lines or part of one; an unfinished line waits in the buffer for the next
    // call.
    template <class OnLine>
    void read(OnLine on_line) {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            if (n < 0)
                log::warn(kSim, "reading standard input: {}", Error::from_errno(errno).message());
            // Takes standard input out of the poll set. At end of file it would stay readable and
            // turn the loop into a busy spin.
            open_ = false;
            // A last line without a newline is still run as a command.
            if (auto rest = lines_.take_rest(); !rest.empty())
                on_line(rest);
            return;
        }
        lines_.append(std::string_view(buf, static_cast<std::size_t>(n)));
        std::string line;
        while (lines_.next_line(line))
            on_line(line);
    }

  private:
    bool open_ = true;
    LineBuffer lines_;
};

}  // namespace

Status run_mixer(const MixerOptions& options) {
    auto control = resolve_endpoint(options.control);
    if (!control)
        return fail(std::move(control.error()).context("resolving " + options.control));
    auto group = parse_socket_address(options.group);
    if (!group || !is_ipv4_multicast(*group))
        return fail(
            fmt::format("group \"{}\" is not an IPv4 multicast address and port", options.group));
    auto interface = parse_interface(options.multicast_if);
    if (!interface)
        return fail(std::move(interface.error()));
    auto buses = make_buses(options.buses);
    if (!buses)
        return fail(std::move(buses.error()));

    auto control_fd = bind_udp(*control);
    if (!control_fd)
        return fail(std::move(control_fd.error()).context("opening the control socket"));
    UniqueFd mc_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!mc_fd.valid())
        return fail_errno("creating the multicast socket");
    if (auto st = set_multicast_sender(mc_fd.get(), *interface, 1); !st)
        return fail(std::move(st.error()));

    // Built before the sender starts, while no other thread touches the sources.
    std::string bus_list;
    for (const auto& b : *buses)
        bus_list += fmt::format("{}{} (code {}): {}", bus_list.empty() ? "" : "; ", b.config.name,
                                b.config.code, b.source.description());
    log::info(kSim, "mixer: control on {}, multicast to {} via {} (TTL 1), {} frames/packet{}",
              control->to_string(), group->to_string(), options.multicast_if,
              options.frames_per_packet, describe(options.shaping));
    log::info(kSim, "buses: {}", bus_list);
    log::info(kSim, "commands on standard input: {}", kMixerCommandHelp);

    std::atomic<bool> running{true};
    // The buses, options and running flag are captured by reference. The locals among them are
    // declared above this one, so they are destroyed after it; keep that order.
    auto sender = WorkerThread::spawn("mc-tx", [&, fd = mc_fd.get(), to = *group] {
        multicast_loop(fd, to, *buses, options, running);
    });
    if (!sender)
        return fail(std::move(sender.error()).context("starting the multicast thread"));

    ControlPlane plane(control_fd->get(), *buses, options.delay_ms);
    StdinCommands commands;
    std::array<std::byte, 2048> buf{};
    while (!stop_requested()) {
        // Rebuilt each round, with standard input last so that passing a count of 1 leaves it out
        // once it has ended. The 200 ms limit bounds how long a stop request or a relay timeout
        // can go unnoticed when nothing arrives.
        std::array<pollfd, 2> fds{pollfd{control_fd->get(), POLLIN, 0},
                                  pollfd{STDIN_FILENO, POLLIN, 0}};
        const int r = ::poll(fds.data(), commands.open() ? 2 : 1, 200);
        plane.expire();
        if (r < 0) {
            if (errno != EINTR)
                log::warn(kSim, "poll: {}", Error::from_errno(errno).message());
            continue;
        }
        // Takes one datagram per round. Any still queued make the next poll return at once, so a
        // busy control socket cannot keep commands waiting.
        if (fds[0].revents) {
            auto d = recv_from(control_fd->get(), buf);
            if (d)
                guarded("control datagram", [&] {
                    plane.on_datagram(
                        std::string_view(reinterpret_cast<const char*>(buf.data()), d->size),
                        d->from);
                });
            else
                log::warn(kSim, "control receive failed: {}", d.error().joined());
        }
        // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
        // read is what discovers the end.
        if (commands.open() && fds[1].revents)
            commands.read([&](std::string_view line) {
                guarded("command line", [&] { plane.on_command_line(line); });
            });
    }
    log::info(kSim, "shutting down");
    running = false;
    return {};
}

}  // namespace tolvane::sim
