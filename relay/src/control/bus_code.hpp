#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::control {

// Bus name to the code carried in the multicast audio datagrams; exact,
// case-sensitive: "off" 0, "monitor" 2, "cue" 3, anything else 1.
std::uint8_t bus_code(std::string_view name);

inline constexpr std::uint8_t kBusOff = 0;

}  // namespace tolvane::control
