#pragma once

#include <chrono>
#include <initializer_list>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_fd.hpp"

namespace tolvane {

// Why a wait ended.
enum class Wake {
    Stop,      // the stop signal was raised (it wins over everything else)
    Ready,     // the descriptor is readable (or reports an error to read)
    Deadline,  // the deadline passed
};

// Blocks until `fd` is readable, `stop` is raised or `deadline` passes; a
// negative `fd` waits for the stop signal or the deadline alone. The only
// error is poll(2)'s own (EINTR is retried).
Result<Wake> wait_readable(int fd, const StopSignal& stop, Clock::time_point deadline);
// The same over two descriptors (either may be negative: not waited for). On
// Ready, `which` is 0 when `first` is readable, else 1.
Result<Wake> wait_readable(int first, int second, const StopSignal& stop,
                           Clock::time_point deadline, int& which);

// Waits out `duration` unless `stop` is raised first: true when the whole
// time passed.
bool wait_unless_stopped(const StopSignal& stop, Clock::duration duration);

// From now on every wait of the calling thread also pings the service
// manager's watchdog (service_notify::watchdog) each `interval`, waking up for
// it when its own deadline is later. The main thread calls it: its waits (the
// session watches, the back-off, the registration and device waits) are where
// it sits, so a hung main thread stops the pings. The first ping goes out at
// the next wait.
void ping_watchdog_while_waiting(Clock::duration interval);

}  // namespace tolvane
