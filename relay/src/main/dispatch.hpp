#pragma once

#include "core/error.hpp"
#include "main/cli.hpp"

namespace tolvane {

// Runs the one command of `cli` on the calling thread, filling in the relay
// name when --name was not given.
Status dispatch(const Cli& cli);

}  // namespace tolvane
