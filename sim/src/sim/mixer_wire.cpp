/*
 * Maps bus names to their wire codes and lays out the audio datagram, header first and samples
 * after it.
 */
#include "sim/mixer_wire.hpp"

#include "sim/broadcast_wire.hpp"

namespace tolvane::sim::wire {

std::uint8_t bus_code_of(std::string_view bus_name) {
    if (bus_name == "off")
        return 0;
    if (bus_name == "monitor")
        return 2;
    if (bus_name == "cue")
        return 3;
    return 1;
}

std::size_t encode_mc_audio(std::span<std::byte> out, std::uint8_t bus_code, std::uint32_t seq,
                            std::span<const std::int16_t> interleaved) {
    // The caller must size the buffer: 240 stereo frames need 6 + 960 bytes.
    out[0] = std::byte{kMcAudio};
    out[1] = std::byte{bus_code};
    put_u32(out, 2, seq);
    return put_samples(out, kMcAudioHeaderBytes, interleaved);
}

}  // namespace tolvane::sim::wire
