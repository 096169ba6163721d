/*
 * Checks the destination, audio source and socket first, so each error returned comes from before
 * the paced loop starts. From then on the callback renders one packet's frames, overlays a marker
 * when one falls due, serialises them and sends, reusing the same two buffers. A failed send is
 * only logged. The loop ends through the stop flag, which the handlers of install_stop_handlers
 * raise, so they must be installed beforehand.
 */
#include "sim/raw_sender.hpp"

#include <sys/socket.h>

#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/socket.hpp"
#include "core/unique_fd.hpp"
#include "sim/audio_source.hpp"
#include "sim/broadcast_wire.hpp"
#include "sim/datagram_socket.hpp"
#include "sim/latency_marker.hpp"
#include "sim/pacer.hpp"
#include "sim/sim_log.hpp"
#include "sim/stop_signal.hpp"

namespace tolvane::sim {

Status run_raw(const RawOptions& options) {
    auto to = resolve_endpoint(options.to);
    if (!to)
        return fail(std::move(to.error()).context("resolving " + options.to));
    if (!to->is_ipv4())
        return fail(fmt::format("--to {} is not an IPv4 address", to->to_string()));
    if (is_ipv4_multicast(*to))
        return fail(fmt::format("--to {} is a multicast address; the raw sender sends to one host",
                                to->to_string()));
    auto stream = make_stream_source(options.tone_hz, options.wav, options.sample_rate);
    if (!stream)
        return fail(std::move(stream.error()));
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail_errno("creating the UDP socket");

    const std::uint32_t fpp = options.frames_per_packet;
    log::info(kSim, "raw sender to {}: {}, {} Hz, {} frames/packet, 16-bit stereo, no header{}",
              to->to_string(), stream->source.description(), stream->sample_rate, fpp,
              describe(options.shaping));

    std::vector<std::int16_t> frames(2 * fpp);
    std::vector<std::byte> packet(4 * fpp);
    std::optional<MarkerSchedule> markers;
    // Converts the period to frames, widened to 64 bits before multiplying: 250 ms at 48000 Hz
    // gives 12000.
    if (options.marker_every_ms)
        markers.emplace(std::uint64_t{*options.marker_every_ms} * stream->sample_rate / 1000);
    bool send_failed = false;
    run_paced(
        {stream->sample_rate, fpp, options.shaping}, [] { return !stop_requested(); },
        [] { return true; },
        [&](std::uint64_t n, bool lost) {
            // Rendering goes on for lost packets too, so a loss leaves a gap in the audio instead
            // of delaying what follows.
            stream->source.render(frames);
            const auto marker = markers ? markers->marker_in(n * fpp, fpp) : std::nullopt;
            if (marker)
                write_marker(frames);
            // Taken before the send, so a measured latency includes the call itself.
            const std::int64_t sent_ns = monotonic_ns();
            if (!lost) {
                wire::put_samples(packet, 0, frames);
                auto st = send_to(fd.get(), *to, packet);
                // Warns on the first failure of a run; a success clears the flag.
                if (!st && !send_failed)
                    log::warn(kSim, "sending to {} failed: {}", to->to_string(),
                              st.error().joined());
                send_failed = !st;
            }
            if (marker)
                print_marker(*marker, sent_ns);
        });
    log::info(kSim, "shutting down");
    return {};
}

}  // namespace tolvane::sim
