#pragma once

#include "core/error.hpp"

namespace tolvane::sim {

// Ctrl-C (SIGINT) and SIGTERM only raise a flag; every loop of the simulator
// polls it at least every 200 ms and ends by itself.
Status install_stop_handlers();
bool stop_requested();

}  // namespace tolvane::sim
