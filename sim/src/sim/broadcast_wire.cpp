/*
 * Converts between protocol messages and bytes. The encoders build on put_u16, so byte order is
 * decided there for everything sent, and get_u32 mirrors it for reading. The parsers check lengths
 * but not the tag, which the caller has already used to choose the parser.
 */
#include "sim/broadcast_wire.hpp"

#include <fmt/format.h>

namespace tolvane::sim::wire {

// Neither this nor the other put and get helpers check bounds; the caller must provide the room.
// 0x1234 is stored as 34 12.
void put_u16(std::span<std::byte> out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::byte>(v & 0xFF);
    out[at + 1] = static_cast<std::byte>(v >> 8);
}

void put_u32(std::span<std::byte> out, std::size_t at, std::uint32_t v) {
    put_u16(out, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::size_t put_samples(std::span<std::byte> out, std::size_t at,
                        std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
        // The cast keeps the two's complement bits: -2 is written as FE FF.
        put_u16(out, at, static_cast<std::uint16_t>(s));
        at += 2;
    }
    return at;
}

std::uint32_t get_u32(std::span<const std::byte> in, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= std::to_integer<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

Result<Register> parse_register(std::span<const std::byte> datagram) {
    if (datagram.size() < 3)
        return fail(fmt::format("REGISTER of {} bytes is too short", datagram.size()));
    const auto n = std::to_integer<std::size_t>(datagram[2]);
    // The length byte is checked against what arrived: in 8 bytes a name of 5 fits and one of 6
    // fails. Bytes after the name are ignored, and an empty name is accepted.
    if (3 + n > datagram.size())
        return fail(fmt::format("REGISTER name of {} bytes runs past the end of the datagram", n));
    Register r;
    r.version = std::to_integer<std::uint8_t>(datagram[1]);
    r.name.assign(reinterpret_cast<const char*>(datagram.data() + 3), n);
    return r;
}

Result<std::uint32_t> parse_session_message(std::span<const std::byte> datagram) {
    if (datagram.size() != 5)
        return fail(fmt::format("{} bytes where 5 were expected", datagram.size()));
    return get_u32(datagram, 1);
}

std::vector<std::byte> encode_accept(std::uint32_t session, std::uint32_t sample_rate,
                                     std::uint8_t channels, std::uint16_t frames_per_packet) {
    // 13 bytes: tag 1, version 1, session 4, rate 4, channels 1, frames per packet 2.
    std::vector<std::byte> out(13);
    out[0] = std::byte{kAccept};
    out[1] = std::byte{kProtocolVersion};
    put_u32(out, 2, session);
    put_u32(out, 6, sample_rate);
    out[10] = std::byte{channels};
    put_u16(out, 11, frames_per_packet);
    return out;
}

std::array<std::byte, 2> encode_reject(std::uint8_t code) {
    return {std::byte{kReject}, std::byte{code}};
}

std::array<std::byte, 1> encode_pong() {
    return {std::byte{kPong}};
}

std::size_t encode_audio(std::span<std::byte> out, std::uint32_t session, std::uint32_t seq,
                         std::span<const std::int16_t> interleaved) {
    out[0] = std::byte{kAudio};
    put_u32(out, 1, session);
    put_u32(out, 5, seq);
    return put_samples(out, kAudioHeaderBytes, interleaved);
}

}  // namespace tolvane::sim::wire
