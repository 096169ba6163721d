#pragma once

#include "core/error.hpp"
#include "main/cli.hpp"

namespace tolvane {

// The `connect` command: stays registered with one broadcaster server and
// plays its stream until Ctrl-C or SIGTERM (success, also when the stop
// comes while the server's name is being looked up). Start-up failures (an
// IPv6 or port-0 server included) and permanent failures of an attempt
// (is_permanent) return an error. `options.name` must be filled in.
Status run_connect(const Connect& options);

}  // namespace tolvane
