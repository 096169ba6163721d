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
            log::debug(log::kNet, "PONG");
            return std::nullopt;
        default:
            log::debug(log::kNet, "unknown tag 0x{:02x}", static_cast<unsigned>(datagram[0]));
            count(stats.garbage);
            return std::nullopt;
    }
    auto packet = parse_audio(datagram, session_);
    if (!packet) {
        count(stats.drops);
        count(stats.garbage);
        return std::nullopt;
    }
    if (!window_.accepts(packet->sequence)) {
        count(stats.drops);
        count(window_.repeats_last(packet->sequence) ? stats.duplicates : stats.late);
        return std::nullopt;
    }
    if (const std::uint32_t gap = window_.gap(packet->sequence); gap > 0)
        count(stats.lost, gap);
    window_.record(packet->sequence);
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
