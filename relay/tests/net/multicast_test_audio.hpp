/*
 * Builds the bytes of a multicast audio datagram, so that receiver tests can choose bus, sequence
 * number and samples freely.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::testing {

struct StereoFrame {
    std::int16_t left = 0;
    std::int16_t right = 0;
};

// An MC_AUDIO datagram: tag 8, bus, little-endian sequence number, frames.
inline std::vector<std::byte> mc_audio(std::uint8_t bus, std::uint32_t seq,
                                       const std::vector<StereoFrame>& frames) {
    std::vector<std::byte> out{std::byte{8}, std::byte{bus}};
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::byte>(seq >> (8 * i)));
    for (const auto& f : frames) {
        for (std::int16_t s : {f.left, f.right}) {
            // Unsigned first, so that the shift brings in no sign bits: -2 becomes 0xFFFE and goes
            // out as FE FF.
            const auto u = static_cast<std::uint16_t>(s);
            out.push_back(static_cast<std::byte>(u & 0xff));
            out.push_back(static_cast<std::byte>(u >> 8));
        }
    }
    return out;
}

}  // namespace tolvane::testing
