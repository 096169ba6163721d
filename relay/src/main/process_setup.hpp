#pragma once

namespace tolvane {

// First thing at start-up: reopens any of descriptors 0, 1 and 2 that is
// closed on /dev/null, so that no socket or device later takes its number and
// receives stray output; ignores SIGPIPE, so that writing to a closed pipe or
// socket fails with EPIPE instead of ending the process.
void prepare_process();

// Sets the log filter variable to log::default_filter() when it is absent
// from the environment; a present value, even an empty one, is kept. Must run
// before any other thread exists.
void install_default_log_filter();

}  // namespace tolvane
