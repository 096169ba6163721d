/*
 * Turns a raw datagram into an MC_AUDIO packet whose frames point into the caller's buffer,
 * copying no audio.
 */
#include "net/mc_audio.hpp"

#include "net/wire_numbers.hpp"

namespace tolvane::net {

std::expected<McAudioPacket, PacketError> parse_mc_audio(std::span<const std::byte> d) {
    // Must come first: the reads below reach byte 5. A bare 6-byte header passes, with no audio
    // bytes.
    if (d.size() < kMcAudioHeaderLen)
        return std::unexpected(PacketError::Short);
    if (d[0] != kMcAudioTag)
        return std::unexpected(PacketError::BadTag);
    return McAudioPacket{static_cast<std::uint8_t>(d[1]), read_u32(&d[2]),
                         StereoFrames(d.subspan(kMcAudioHeaderLen))};
}

}  // namespace tolvane::net
