#pragma once

#include "core/error.hpp"
#include "main/cli.hpp"

namespace tolvane {

// The `connect` command: stays registered with one broadcaster server and
// plays its stream until Ctrl-C or SIGTERM (success, also when the stop
// comes while the server's name is being looked up). Only start-up failures
// return an error. `options.name` must be filled in.
Status run_connect(const Connect& options);

}  // namespace tolvane
