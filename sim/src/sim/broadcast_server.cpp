/*
 * Runs a UDP broadcaster with two threads around one relay registry. The caller's thread receives
 * datagrams, and Server turns them into registry changes and replies. The stream thread renders
 * one block of audio per period and sends it to each registered relay under that relay's own
 * session and sequence number. Both use the same bound socket, through separate descriptors. Setup
 * must finish before the stream thread starts, and that thread must be joined before the objects
 * it references go away.
 */
#include "sim/broadcast_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/socket.hpp"
#include "core/worker_thread.hpp"
#include "sim/audio_source.hpp"
#include "sim/broadcast_wire.hpp"
#include "sim/datagram_socket.hpp"
#include "sim/guarded.hpp"
#include "sim/latency_marker.hpp"
#include "sim/paced_loop.hpp"
#include "sim/pacer.hpp"
#include "sim/printable.hpp"
#include "sim/relay_registry.hpp"
#include "sim/sim_log.hpp"
#include "sim/stop_signal.hpp"

namespace tolvane::sim {

namespace {

using namespace std::chrono_literals;
// The log text in expire() spells out these 5 seconds, so change both together.
constexpr auto kHeartbeatTimeout = 5s;

// Handles the receive side. Datagrams and expiry run on the receive loop's thread, while the
// stream thread reaches in only through registry().
class Server {
  public:
    Server(int fd, const BroadcastOptions& options, std::uint32_t sample_rate)
        : fd_(fd), options_(options), sample_rate_(sample_rate), rng_(std::random_device{}()) {}

    RelayRegistry& registry() { return registry_; }

    // Dispatches on the tag in byte 0, so an empty datagram has to be turned away first. Tags that
    // only the server sends, such as ACCEPT or AUDIO, end in the default case and get no reply.
    void on_datagram(std::span<const std::byte> d, const SocketAddress& from) {
        if (d.empty()) {
            log::warn(kSim, "malformed datagram from {}: empty", from.to_string());
            return;
        }
        switch (std::to_integer<std::uint8_t>(d[0])) {
            case wire::kRegister:
                on_register(d, from);
                return;
            case wire::kHeartbeat:
                on_heartbeat(d, from);
                return;
            case wire::kBye:
                on_bye(d, from);
                return;
            default:
                log::warn(kSim, "malformed datagram from {}: unexpected tag 0x{:02x}",
                          from.to_string(), std::to_integer<unsigned>(d[0]));
        }
    }

    // Called after each receive attempt, including time-outs, so silent relays are dropped even
    // when no traffic arrives.
    void expire() {
        for (const auto& r : registry_.expire(std::chrono::steady_clock::now(), kHeartbeatTimeout))
            log::info(kSim, "relay \"{}\" ({}) timed out: no heartbeat for 5 s", printable(r.name),
                      r.address.to_string());
    }

  private:
    // A failed send is only logged: a relay whose ACCEPT could not be sent stays registered until
    // BYE or expiry.
    void reply(const SocketAddress& to, std::span<const std::byte> bytes) {
        if (auto st = send_to(fd_, to, bytes); !st)
            log::warn(kSim, "reply to {} failed: {}", to.to_string(), st.error().joined());
    }

    // The order of checks matters: a malformed REGISTER gets no answer, the configured reject code
    // comes before the version check and so answers relays of any version, and only then is the
    // registry touched.
    void on_register(std::span<const std::byte> d, const SocketAddress& from) {
        auto reg = wire::parse_register(d);
        if (!reg) {
            log::warn(kSim, "malformed datagram from {}: {}", from.to_string(),
                      reg.error().joined());
            return;
        }
        // This cleaned copy is for the log; the registry stores the name as it was received.
        const std::string name = printable(reg->name);
        if (options_.reject_code) {
            reply(from, wire::encode_reject(*options_.reject_code));
            log::info(kSim, "relay \"{}\" ({}) rejected with code {}", name, from.to_string(),
                      *options_.reject_code);
            return;
        }
        if (reg->version != wire::kProtocolVersion) {
            reply(from, wire::encode_reject(wire::kRejectVersionMismatch));
            log::warn(kSim, "relay \"{}\" ({}) speaks protocol version {}; rejected", name,
                      from.to_string(), reg->version);
            return;
        }
        // Each accepted REGISTER draws a new session id, even from an address already registered.
        // Messages that still carry the earlier id can then be told apart.
        const std::uint32_t session = static_cast<std::uint32_t>(rng_());
        // Must be read before add(), after which the address would be found in either case.
        const bool again = registry_.name_at(from).has_value();
        // Registering before replying means the session is already known when the relay's first
        // heartbeat arrives.
        registry_.add(reg->name, from, session, std::chrono::steady_clock::now());
        reply(from, wire::encode_accept(session, sample_rate_, 2,
                                        static_cast<std::uint16_t>(options_.frames_per_packet)));
        log::info(kSim, "relay \"{}\" {} from {}: session {:08x}", name,
                  again ? "registered again" : "registered", from.to_string(), session);
    }

    // Only a heartbeat with the address's current session earns a PONG. The other outcomes are
    // logged and left unanswered.
    void on_heartbeat(std::span<const std::byte> d, const SocketAddress& from) {
        auto session = wire::parse_session_message(d);
        if (!session) {
            log::warn(kSim, "malformed HEARTBEAT from {}: {}", from.to_string(),
                      session.error().joined());
            return;
        }
        switch (registry_.heard(from, *session, std::chrono::steady_clock::now())) {
            case RelayRegistry::Heard::Known:
                reply(from, wire::encode_pong());
                log::debug(kSim, "heartbeat from {}", from.to_string());
                return;
            case RelayRegistry::Heard::UnknownAddress:
                log::warn(kSim, "heartbeat from unknown relay at {} (session {:08x}); ignored",
                          from.to_string(), *session);
                return;
            case RelayRegistry::Heard::OtherSession:
                log::warn(kSim,
                          "heartbeat from {} for session {:08x}, not its current one; ignored",
                          from.to_string(), *session);
                return;
        }
    }

    // BYE is not acknowledged. Removal needs the session as well as the address, so a late BYE
    // from an earlier session does not end the current one.
    void on_bye(std::span<const std::byte> d, const SocketAddress& from) {
        auto session = wire::parse_session_message(d);
        if (!session) {
            log::warn(kSim, "malformed BYE from {}: {}", from.to_string(),
                      session.error().joined());
            return;
        }
        if (auto gone = registry_.remove(from, *session))
            log::info(kSim, "relay \"{}\" ({}) said bye", printable(gone->name), from.to_string());
        else
            log::warn(kSim, "bye from unknown relay at {} (session {:08x}); ignored",
                      from.to_string(), *session);
    }

    // Borrowed from run_broadcast, which keeps the descriptor open for the server's lifetime.
    int fd_;
    // Held by reference, so the options must outlive the server.
    const BroadcastOptions& options_;
    std::uint32_t sample_rate_;
    std::mt19937 rng_;
    RelayRegistry registry_;
};

// The "stream" thread: one packet per period, the same audio to every relay,
// each relay with its own session and sequence numbers.
void stream_loop(int fd, Server& server, AudioSource& source, const PacingOptions& pacing,
                 std::optional<std::uint32_t> marker_every_ms, const std::atomic<bool>& running) {
    // Buffers are sized once for stereo 16-bit audio: at 240 frames that is 480 samples, and 9 +
    // 960 = 969 bytes of packet.
    const std::uint32_t fpp = pacing.frames_per_packet;
    std::vector<std::int16_t> frames(2 * fpp);
    std::vector<std::byte> packet(wire::kAudioHeaderBytes + 4 * fpp);
    std::optional<MarkerSchedule> markers;
    // Converts milliseconds to frames: 1000 ms at 48000 Hz gives 48000. The product is 64-bit
    // because 100000 ms at that rate already exceeds 32 bits.
    if (marker_every_ms)
        markers.emplace(std::uint64_t{*marker_every_ms} * pacing.sample_rate / 1000);

    // Either the owner's flag or the process-wide stop request ends the loop.
    auto keep_going = [&] { return running.load() && !stop_requested(); };
    auto active = [&] { return !server.registry().empty(); };
    run_paced(pacing, keep_going, active, [&](std::uint64_t n, bool lost) {
        source.render(frames);
        std::optional<std::uint64_t> marker;
        // The packet index times its length is the stream position of its first frame. With 240
        // frames and an interval of 48000, packet 200 starts at frame 48000 and carries marker 1,
        // which overwrites the rendered samples.
        if (markers && (marker = markers->marker_in(n * fpp, fpp)))
            write_marker(frames);
        // One timestamp, taken before the first send, stands for all relays, so later relays in
        // the loop are sent slightly after it.
        const std::int64_t sent_ns = monotonic_ns();
        server.registry().for_each([&](RegisteredRelay& r) {
            // Encoding comes before the loss check so that next_seq advances even for a packet
            // that is withheld. The relay then sees a gap in the numbering, as with real loss.
            const std::size_t size = wire::encode_audio(packet, r.session, r.next_seq++, frames);
            if (lost)
                return;
            auto st = send_to(fd, r.address, std::span(packet.data(), size));
            // Warns on the first failure of a run only; a successful send clears the flag and arms
            // the warning again. Without it, a dead relay would log once per packet.
            if (!st && !r.send_failed)
                log::warn(kSim, "sending audio to \"{}\" ({}) failed: {}", printable(r.name),
                          r.address.to_string(), st.error().joined());
            r.send_failed = !st;
        });
        // Printed after the sends so that writing to standard output does not delay this packet.
        if (marker)
            print_marker(*marker, sent_ns);
    });
}

}  // namespace

Status run_broadcast(const BroadcastOptions& options) {
    auto address = resolve_endpoint(options.listen);
    if (!address)
        return fail(std::move(address.error()).context("resolving " + options.listen));
    // The source settles the sample rate, so everything below uses stream->sample_rate and not the
    // optional one in the options.
    auto stream = make_stream_source(options.tone_hz, options.wav, options.sample_rate);
    if (!stream)
        return fail(std::move(stream.error()));
    auto fd = bind_udp(*address);
    if (!fd)
        return fail(std::move(fd.error()));
    // The receive loop wakes at least every 200 ms to see Ctrl-C and expire relays.
    if (auto st = set_recv_timeout(fd->get(), std::chrono::milliseconds(200)); !st)
        return fail(std::move(st.error()).context("setting receive time-out"));
    // Both descriptors refer to one socket, so audio leaves from the same port that relays
    // registered with.
    auto stream_fd = dup_cloexec(fd->get());
    if (!stream_fd)
        return fail(std::move(stream_fd.error()).context("duplicating the socket"));

    Server server(fd->get(), options, stream->sample_rate);
    std::atomic<bool> running{true};
    WorkerThread streamer;
    // In reject mode on_register never adds a relay, so no stream thread is started.
    if (options.reject_code) {
        log::info(kSim, "broadcaster on {}: rejecting every relay with code {}",
                  address->to_string(), *options.reject_code);
    } else {
        log::info(kSim, "broadcaster on {}: {}, {} Hz, {} frames/packet{}", address->to_string(),
                  stream->source.description(), stream->sample_rate, options.frames_per_packet,
                  describe(options.shaping));
        const PacingOptions pacing{stream->sample_rate, options.frames_per_packet, options.shaping};
        // The pacing values and descriptor number are copied because pacing ends with this block.
        // The rest is captured by reference and stays alive until the join below.
        auto spawned = WorkerThread::spawn("stream", [&, pacing, sfd = stream_fd->get()] {
            stream_loop(sfd, server, stream->source, pacing, options.marker_every_ms, running);
        });
        if (!spawned)
            return fail(std::move(spawned.error()).context("starting the stream thread"));
        streamer = std::move(*spawned);
    }

    std::array<std::byte, 2048> buf{};
    while (!stop_requested()) {
        auto d = recv_from(fd->get(), buf);
        // Expiry runs before the datagram is handled, so a heartbeat from a relay that has just
        // timed out is treated as unknown.
        server.expire();
        if (!d) {
            if (is_timeout(d.error()))
                continue;
            log::warn(kSim, "receive failed: {}", d.error().joined());
            // Keeps a persistent socket error from spinning the loop and flooding the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        guarded("datagram", [&] { server.on_datagram(std::span(buf.data(), d->size), d->from); });
    }
    log::info(kSim, "shutting down");
    // Cleared before join(), which waits for the stream loop to notice it.
    running = false;
    streamer.join();
    return {};
}

}  // namespace tolvane::sim
