#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::net {

// Little-endian numbers of both wire protocols, read from unaligned bytes.
inline std::uint16_t read_u16(const std::byte* p) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(p[0]) |
                                      static_cast<std::uint16_t>(p[1]) << 8);
}

inline std::uint32_t read_u32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace tolvane::net
