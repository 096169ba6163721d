#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolvane::sim {

// One bus of the mixer, from "--bus NAME=SOURCE".
struct BusConfig {
    std::string name;
    std::uint8_t code;        // the bus byte of its MC_AUDIO datagrams
    std::string source_spec;  // "tone:HZ", "wav:FILE" or "silence"
};

// Fails with "invalid bus \"{}\": expected NAME=SOURCE" when the name or the
// source is missing.
Result<BusConfig> parse_bus_option(std::string_view text);

}  // namespace tolvane::sim
