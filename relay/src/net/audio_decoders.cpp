#include "net/audio_decoders.hpp"

#include "core/log.hpp"
#include "net/datagrams.hpp"
#include "net/mc_audio.hpp"

namespace tolvane::net {

namespace {

void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

std::optional<StereoFrames> UnicastAudioDecoder::accept(std::span<const std::byte> datagram,
                                                        RxStats& stats) {
    if (datagram.empty()) {
        count(stats.garbage);
        return std::nullopt;
    }
    switch (datagram[0]) {
        case tag::kAudio:
            break;
        case tag::kPong:
            if (!quiet_)
                log::debug(log::kNet, "PONG");
            return std::nullopt;
        default:
            // Not the server's: counted, so a flood of it shows in the drops.
            if (!quiet_)
                log::debug(log::kNet, "unknown tag 0x{:02x}", static_cast<unsigned>(datagram[0]));
            count(stats.drops);
            count(stats.garbage);
            return std::nullopt;
    }
    auto packet = parse_audio(datagram, session_);
    if (!packet) {
        count(stats.drops);
        count(stats.garbage);
        return std::nullopt;
    }
    const std::uint32_t gap = window_.gap(packet->sequence);
    const bool repeat = window_.repeats_last(packet->sequence);
    switch (window_.offer(packet->sequence)) {
        case SequenceWindow::Verdict::Rejected:
            count(stats.drops);
            count(repeat ? stats.duplicates : stats.late);
            return std::nullopt;
        case SequenceWindow::Verdict::Resynced:
            if (quiet_) {
                stats.last_restart.store(packet->sequence, std::memory_order_relaxed);
                count(stats.restarts);
            } else {
                log::info(log::kNet, "sequence numbers restarted at {}", packet->sequence);
            }
            break;
        case SequenceWindow::Verdict::Accepted:
            if (gap > 0)
                count(stats.lost, gap);
            break;
    }
    sequence_ = packet->sequence;
    return packet->frames;
}

std::optional<StereoFrames> MulticastAudioDecoder::accept(std::span<const std::byte> datagram,
                                                          RxStats& stats) {
    auto packet = parse_mc_audio(datagram);
    if (!packet) {
        count(stats.garbage);
        return std::nullopt;
    }
    if (packet->bus != bus_.load(std::memory_order_relaxed))
        return std::nullopt;
    const std::uint32_t seq = packet->sequence;
    if (last_seq_ && seq <= *last_seq_ && *last_seq_ - seq < kRestartDistance) {
        count(stats.drops);
        count(seq == *last_seq_ ? stats.duplicates : stats.late);
    }
    last_seq_ = seq;
    // Gaps run from the highest number seen, so a late datagram that came
    // after all is not counted lost when a newer one follows it. Modulo 2^32:
    // a wrap past the largest number is no gap of its own.
    if (!highest_seq_) {
        highest_seq_ = seq;
    } else if (const std::uint32_t ahead = seq - *highest_seq_;
               ahead != 0 && ahead < kRestartDistance) {
        count(stats.lost, ahead - 1);
        highest_seq_ = seq;
    } else if (*highest_seq_ - seq >= kRestartDistance) {
        highest_seq_ = seq;  // a restart, or a jump too far ahead to be a gap
    }
    return packet->frames;
}

}  // namespace tolvane::net
