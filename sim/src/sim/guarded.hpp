#pragma once

#include <exception>
#include <string_view>

#include "core/log.hpp"
#include "sim/sim_log.hpp"

namespace tolvane::sim {

// Runs the handler of one piece of outside input (a datagram, a typed line).
// The parsers return their errors as values; this is the backstop for any
// exception they or the handler still let out (an allocation failure, a
// library's exception nobody expected), so that one bad input is logged and
// dropped instead of ending the process.
template <class Handler>
void guarded(std::string_view what, Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        log::warn(kSim, "{} dropped: {}", what, e.what());
    }
}

}  // namespace tolvane::sim
