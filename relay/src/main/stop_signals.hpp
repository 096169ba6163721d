#pragma once

#include "core/error.hpp"
#include "core/event_fd.hpp"

namespace tolvane {

// The process-wide stop request: raised by the "ctrl-c" thread, never
// lowered. Valid once install_stop_handlers() has succeeded.
StopSignal& process_stop();

// Installs the handlers of SIGINT (Ctrl-C), SIGTERM (what service managers
// and `kill` send) and SIGHUP (the terminal went away); all three mean the
// same orderly stop. The signal handler only wakes the "ctrl-c" thread, which
// on every wake-up logs "Ctrl-C received, shutting down" and raises
// process_stop(). Called at most once per process; failure carries the
// context "installing ctrl-c handler".
Status install_stop_handlers();

}  // namespace tolvane
