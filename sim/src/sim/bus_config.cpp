/*
 * Splits a bus option at its first equals sign, so the source may contain further ones:
 * "A=wav:x=1.wav" gives the name "A" and source "wav:x=1.wav".
 */
#include "sim/bus_config.hpp"

#include <fmt/format.h>

#include "sim/mixer_wire.hpp"

namespace tolvane::sim {

Result<BusConfig> parse_bus_option(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
        return fail(fmt::format("invalid bus \"{}\": expected NAME=SOURCE", text));
    const auto name = text.substr(0, eq);
    return BusConfig{std::string(name), wire::bus_code_of(name), std::string(text.substr(eq + 1))};
}

}  // namespace tolvane::sim
