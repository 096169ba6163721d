#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The mixer's multicast audio datagram MC_AUDIO: tag 8, bus code, sequence
// number (u32, little-endian), then 16-bit little-endian stereo frames.
namespace tolvane::sim::wire {

inline constexpr std::uint8_t kMcAudio = 0x08;
inline constexpr std::size_t kMcAudioHeaderBytes = 6;
// The relay reads at most 2048 bytes of a multicast datagram.
inline constexpr std::uint32_t kMaxMcAudioFrames = (2048 - kMcAudioHeaderBytes) / 4;

// Bus code carried in byte 1: "off" 0, "monitor" 2, "cue" 3, any other name 1
// (exact, case-sensitive comparison).
std::uint8_t bus_code_of(std::string_view bus_name);

// Writes MC_AUDIO into `out` (kMcAudioHeaderBytes + 2 bytes per sample);
// returns the datagram size.
std::size_t encode_mc_audio(std::span<std::byte> out, std::uint8_t bus_code, std::uint32_t seq,
                            std::span<const std::int16_t> interleaved);

}  // namespace tolvane::sim::wire
