#include "net/multicast_audio_receiver.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/clock.hpp"

namespace tolvane::net {

namespace {

std::int16_t s16_at(std::span<const std::byte> b, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i]) |
                                     static_cast<std::uint16_t>(b[i + 1]) << 8);
}

std::uint32_t u32_at(std::span<const std::byte> b, std::size_t i) {
    return static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
           static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}

// Only the producer fills the ring, so a push after the free-slot check
// cannot find it full; if it does, the ring itself is broken.
[[noreturn]] void ring_broken(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

constexpr float kS16Scale = 1.0f / 32768.0f;

}  // namespace

void MulticastAudioReceiver::on_datagram(std::span<const std::byte> datagram) {
    if (datagram.size() < kMcAudioHeader || datagram[0] != kMcAudioTag)
        return;
    if (static_cast<std::uint8_t>(datagram[1]) != control_.bus())
        return;
    const std::uint32_t seq = u32_at(datagram, 2);
    if (have_last_seq_ && seq <= last_seq_ && last_seq_ - seq < kMcRestartDistance)
        stats_.drops.fetch_add(1);

    const std::size_t frames = (datagram.size() - kMcAudioHeader) / 4;
    std::uint64_t skipped = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = kMcAudioHeader + f * 4;
        if (producer_.free_slots() < 2) {
            ++skipped;
            continue;
        }
        // Left and right go in together: the render callback must never
        // find half a frame.
        if (!producer_.push_frame(static_cast<float>(s16_at(datagram, at)) * kS16Scale,
                                  static_cast<float>(s16_at(datagram, at + 2)) * kS16Scale))
            ring_broken("ring push L");
    }
    stats_.ring_full_samples.fetch_add(skipped);
    stats_.packets.fetch_add(1);
    last_packet_ms_.store(wall_ms());
    last_seq_ = seq;
    have_last_seq_ = true;
}

}  // namespace tolvane::net
