#pragma once

#include "core/error.hpp"
#include "main/cli.hpp"

namespace tolvane {

// The `connect-multicast` command: plays the bus the mixer assigns, delayed
// as it says, until Ctrl-C or SIGTERM (success, also when the stop comes
// while the mixer's name is being looked up). Argument and start-up failures
// (a group that is not multicast, an IPv6 or port-0 peer, a bad --source
// included) and permanent failures of an attempt (is_permanent) return an
// error. `options.name` must be filled in.
Status run_multicast(const ConnectMulticast& options);

}  // namespace tolvane
