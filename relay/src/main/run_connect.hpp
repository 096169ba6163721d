#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tolvane {

// The `connect` command: stays registered with one broadcaster server and
// plays its stream until Ctrl-C (success). Only start-up failures return an
// error.
Status run_connect(const std::string& server, const std::string& name,
                   const std::optional<std::string>& device, std::uint32_t buffer_ms, bool verbose);

}  // namespace tolvane
