#pragma once

#include "core/error.hpp"
#include "main/cli.hpp"

namespace tolvane {

// The `connect-multicast` command: plays the bus the mixer assigns, delayed
// as it says, until Ctrl-C or SIGTERM (success, also when the stop comes
// while the mixer's name is being looked up). Only argument and start-up
// failures return an error. `options.name` must be filled in.
Status run_multicast(const ConnectMulticast& options);

}  // namespace tolvane
