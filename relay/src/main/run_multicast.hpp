#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tolvane {

// The `connect-multicast` command: plays the bus the mixer assigns, delayed
// as it says, until Ctrl-C (success). Only argument and start-up failures
// return an error.
Status run_multicast(const std::string& control_server, const std::string& group_addr,
                     std::uint16_t group_port, const std::string& name,
                     const std::optional<std::string>& device, std::uint32_t buffer_ms,
                     bool verbose);

}  // namespace tolvane
