#include "net/audio_decoders.hpp"

#include "core/log.hpp"
#include "net/datagrams.hpp"
#include "net/mc_audio.hpp"

namespace tolvane::net {

std::optional<StereoFrames> UnicastAudioDecoder::accept(std::span<const std::byte> datagram,
                                                        RxStats& stats) {
    if (datagram.empty())
        return std::nullopt;
    switch (datagram[0]) {
        case tag::kAudio:
            break;
        case tag::kPong:
            log::debug(log::kNet, "PONG");
            return std::nullopt;
        default:
            // Not the server's: counted, so a flood of it shows in the drops.
            log::debug(log::kNet, "unknown tag 0x{:02x}", static_cast<unsigned>(datagram[0]));
            stats.drops.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
    }
    auto packet = parse_audio(datagram, session_);
    if (!packet) {
        stats.drops.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    switch (window_.offer(packet->sequence)) {
        case SequenceWindow::Verdict::Rejected:
            stats.drops.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        case SequenceWindow::Verdict::Resynced:
            log::info(log::kNet, "sequence numbers restarted at {}", packet->sequence);
            break;
        case SequenceWindow::Verdict::Accepted:
            break;
    }
    return packet->frames;
}

std::optional<StereoFrames> MulticastAudioDecoder::accept(std::span<const std::byte> datagram,
                                                          RxStats& stats) {
    auto packet = parse_mc_audio(datagram);
    if (!packet || packet->bus != bus_.load(std::memory_order_relaxed))
        return std::nullopt;
    const std::uint32_t seq = packet->sequence;
    if (last_seq_ && seq <= *last_seq_ && *last_seq_ - seq < kRestartDistance)
        stats.drops.fetch_add(1, std::memory_order_relaxed);
    last_seq_ = seq;
    return packet->frames;
}

}  // namespace tolvane::net
