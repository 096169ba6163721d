#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "net/audio_packet.hpp"
#include "net/packet_error.hpp"

namespace tolvane::net {

// MC_AUDIO, the mixer's multicast audio: tag 8, bus code, little-endian u32
// sequence number, then 16-bit little-endian stereo frames (left, right);
// 1 to 3 trailing bytes are not a frame.
inline constexpr std::byte kMcAudioTag{8};
inline constexpr std::size_t kMcAudioHeaderLen = 6;
// It carries no format: the mixer always sends 48000 Hz stereo.
inline constexpr std::uint32_t kMcAudioRate = 48000;
inline constexpr std::uint16_t kMcAudioChannels = 2;

struct McAudioPacket {
    std::uint8_t bus = 0;
    std::uint32_t sequence = 0;
    StereoFrames frames;  // a view into the datagram
};

// Short: fewer than 6 bytes; BadTag: byte 0 is not 8.
std::expected<McAudioPacket, PacketError> parse_mc_audio(std::span<const std::byte> datagram);

}  // namespace tolvane::net
