#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "net/accept_info.hpp"
#include "net/audio_packet.hpp"
#include "net/packet_error.hpp"

namespace tolvane::net {

// The broadcaster protocol: one message per datagram, kind in byte 0, numbers
// little-endian, no length field. Parsers look only at the bytes received and
// ignore bytes past the last field; callers dispatch on byte 0 first.
namespace tag {
inline constexpr std::byte kRegister{0x01};
inline constexpr std::byte kAccept{0x02};
inline constexpr std::byte kReject{0x03};
inline constexpr std::byte kAudio{0x04};
inline constexpr std::byte kHeartbeat{0x05};
inline constexpr std::byte kPong{0x06};
inline constexpr std::byte kBye{0x07};
}  // namespace tag

inline constexpr std::uint8_t kProtocolVersion = 2;
// Longest name REGISTER carries, in bytes (a character straddling the cut is
// sent partially: the server only shows it).
inline constexpr std::size_t kMaxNameBytes = 32;
inline constexpr std::size_t kAcceptMinLen = 13;
inline constexpr std::size_t kRejectMinLen = 2;
inline constexpr std::size_t kAudioHeaderLen = 9;
// The widest stream format an ACCEPT may announce; beyond it (or at 0) no
// device plays it, so the ACCEPT is refused as BadFormat.
inline constexpr std::uint32_t kMaxSampleRate = 384000;
inline constexpr std::uint8_t kMaxChannels = 32;

// REGISTER: 01, version 2, name length n (<= 32), the first n name bytes.
std::vector<std::byte> encode_register(std::string_view name);

// Short, then BadVersion, then BadFormat (rate 0 or above kMaxSampleRate,
// channels 0 or above kMaxChannels).
std::expected<AcceptInfo, PacketError> parse_accept(std::span<const std::byte> datagram);
// The reason code of a REJECT.
std::expected<std::uint8_t, PacketError> parse_reject(std::span<const std::byte> datagram);
// "server at capacity" ... ; "unknown" for codes outside 1..5.
std::string_view reject_reason(std::uint8_t code);
// An AUDIO datagram of `session`; its frames are a view into `datagram`.
std::expected<AudioPacket, PacketError> parse_audio(std::span<const std::byte> datagram,
                                                    std::uint32_t session);

// HEARTBEAT and BYE: the tag, then the session id as ACCEPT carried it.
std::array<std::byte, 5> encode_heartbeat(std::uint32_t session);
std::array<std::byte, 5> encode_bye(std::uint32_t session);

}  // namespace tolvane::net
