/*
 * Turns outgoing messages into bytes and received bytes into typed values. Each parser checks the
 * length before it reads a field, and reports a failure as a PacketError rather than a half-filled
 * value. None looks at byte 0, so bytes of another kind would be read as if they were the expected
 * fields.
 */
#include "net/datagrams.hpp"

#include <algorithm>

#include "net/wire_numbers.hpp"

namespace tolvane::net {

namespace {

std::array<std::byte, 5> tagged_session(std::byte kind, std::uint32_t session) {
    // Lowest byte first: session 0x01020304 goes out as 04 03 02 01 after the tag.
    return {kind, static_cast<std::byte>(session), static_cast<std::byte>(session >> 8),
            static_cast<std::byte>(session >> 16), static_cast<std::byte>(session >> 24)};
}

}  // namespace

std::vector<std::byte> encode_register(std::string_view name) {
    // The cut also makes the length fit its single byte: a 40-byte name is sent as 32, in a
    // datagram of 35 bytes.
    const std::size_t n = std::min(name.size(), kMaxNameBytes);
    std::vector<std::byte> out;
    out.reserve(3 + n);
    out.push_back(tag::kRegister);
    out.push_back(std::byte{kProtocolVersion});
    out.push_back(static_cast<std::byte>(n));
    for (char c : name.substr(0, n))
        out.push_back(static_cast<std::byte>(c));
    return out;
}

std::expected<AcceptInfo, PacketError> parse_accept(std::span<const std::byte> d) {
    // Covers the last field, the two bytes at offset 11, so no read below passes the end.
    if (d.size() < kAcceptMinLen)
        return std::unexpected(PacketError::Short);
    const auto version = static_cast<std::uint8_t>(d[1]);
    if (version != 1 && version != 2)
        return std::unexpected(PacketError::BadVersion);
    const AcceptInfo info{
        .version = version,
        .session = read_u32(&d[2]),
        .sample_rate = read_u32(&d[6]),
        .channels = static_cast<std::uint8_t>(d[10]),
        .frames_per_packet = read_u16(&d[11]),
    };
    if (info.sample_rate == 0 || info.sample_rate > kMaxSampleRate || info.channels == 0 ||
        info.channels > kMaxChannels)
        return std::unexpected(PacketError::BadFormat);
    return info;
}

std::expected<std::uint8_t, PacketError> parse_reject(std::span<const std::byte> d) {
    if (d.size() < kRejectMinLen)
        return std::unexpected(PacketError::Short);
    return static_cast<std::uint8_t>(d[1]);
}

std::string_view reject_reason(std::uint8_t code) {
    // The texts are literals, so the returned view stays valid for good.
    switch (code) {
        case 1:
            return "server at capacity";
        case 2:
            return "protocol version mismatch";
        case 3:
            return "server internal error";
        case 4:
            return "sender name not in allow-list";
        case 5:
            return "channel count does not match server config";
        default:
            return "unknown";
    }
}

std::expected<AudioPacket, PacketError> parse_audio(std::span<const std::byte> d,
                                                    std::uint32_t session) {
    if (d.size() < kAudioHeaderLen)
        return std::unexpected(PacketError::Short);
    // Refusing a foreign session here keeps its sequence numbers away from the decoder's window.
    if (read_u32(&d[1]) != session)
        return std::unexpected(PacketError::BadSession);
    // Exactly 9 bytes is valid and yields no frames; 18 bytes yield two, the odd last byte being
    // ignored.
    return AudioPacket{read_u32(&d[5]), StereoFrames(d.subspan(kAudioHeaderLen))};
}

std::array<std::byte, 5> encode_heartbeat(std::uint32_t session) {
    return tagged_session(tag::kHeartbeat, session);
}

std::array<std::byte, 5> encode_bye(std::uint32_t session) {
    return tagged_session(tag::kBye, session);
}

}  // namespace tolvane::net
