#pragma once

#include <atomic>

#include "core/error.hpp"

namespace tolvane {

// The process-wide shutdown flag: set by the "ctrl-c" thread, never cleared.
std::atomic<bool>& shutdown_flag();

// Installs the SIGINT handler. The signal handler only wakes the "ctrl-c"
// thread, which on every wake-up logs "Ctrl-C received, shutting down" and
// sets shutdown_flag(). Called at most once per process; failure carries the
// context "installing ctrl-c handler".
Status install_ctrl_c_handler();

}  // namespace tolvane
