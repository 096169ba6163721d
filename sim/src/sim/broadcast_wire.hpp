#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

// The broadcaster server's side of the relay's unicast protocol: one datagram
// per message, tag in byte 0, integers little-endian.
namespace tolvane::sim::wire {

inline constexpr std::uint8_t kRegister = 0x01;
inline constexpr std::uint8_t kAccept = 0x02;
inline constexpr std::uint8_t kReject = 0x03;
inline constexpr std::uint8_t kAudio = 0x04;
inline constexpr std::uint8_t kHeartbeat = 0x05;
inline constexpr std::uint8_t kPong = 0x06;
inline constexpr std::uint8_t kBye = 0x07;

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::size_t kAudioHeaderBytes = 9;
// The relay reads at most 2048 bytes of an AUDIO datagram.
inline constexpr std::uint32_t kMaxAudioFrames = (2048 - kAudioHeaderBytes) / 4;
// REJECT reason code for a REGISTER of another protocol version.
inline constexpr std::uint8_t kRejectVersionMismatch = 2;

struct Register {
    std::uint8_t version;
    std::string name;  // the bytes sent, not checked for UTF-8
};

// REGISTER: tag, version, name length n, n name bytes. Fails with
// "REGISTER of {} bytes is too short" or "REGISTER name of {} bytes runs past
// the end of the datagram".
Result<Register> parse_register(std::span<const std::byte> datagram);

// HEARTBEAT and BYE: tag and the 4-byte session id. Fails for any other length.
Result<std::uint32_t> parse_session_message(std::span<const std::byte> datagram);

std::vector<std::byte> encode_accept(std::uint32_t session, std::uint32_t sample_rate,
                                     std::uint8_t channels, std::uint16_t frames_per_packet);
std::array<std::byte, 2> encode_reject(std::uint8_t code);
std::array<std::byte, 1> encode_pong();

// Writes AUDIO (tag, session, sequence number, frames) into `out`, which
// must hold kAudioHeaderBytes + 2 bytes per sample; returns the datagram size.
std::size_t encode_audio(std::span<std::byte> out, std::uint32_t session, std::uint32_t seq,
                         std::span<const std::int16_t> interleaved);

// Shared with the multicast audio encoder.
void put_u16(std::span<std::byte> out, std::size_t at, std::uint16_t v);
void put_u32(std::span<std::byte> out, std::size_t at, std::uint32_t v);
// Writes 16-bit samples little-endian from `at`; returns the end offset.
std::size_t put_samples(std::span<std::byte> out, std::size_t at,
                        std::span<const std::int16_t> samples);
std::uint32_t get_u32(std::span<const std::byte> in, std::size_t at);

}  // namespace tolvane::sim::wire
