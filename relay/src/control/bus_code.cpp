/*
 * Maps a bus name to its numeric code, with 1 as the fallback.
 */
#include "control/bus_code.hpp"

namespace tolvane::control {

std::uint8_t bus_code(std::string_view name) {
    if (name == "off")
        return 0;
    if (name == "monitor")
        return 2;
    if (name == "cue")
        return 3;
    return 1;
}

}  // namespace tolvane::control
