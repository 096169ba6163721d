#include "core/wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "core/service_notify.hpp"

namespace tolvane {

namespace {

// The watchdog pings of the calling thread's waits; interval zero: none.
struct WatchdogPings {
    Clock::duration interval{};
    Clock::time_point next{};

    // Pings when due and returns the wait's own deadline or the next ping,
    // whichever comes first.
    Clock::time_point until(Clock::time_point deadline) {
        if (interval == Clock::duration::zero())
            return deadline;
        const auto now = Clock::now();
        if (now >= next) {
            service_notify::watchdog();
            next = now + interval;
        }
        return std::min(deadline, next);
    }
};

thread_local WatchdogPings t_pings;

// poll(2) counts whole milliseconds: round up, so a wait never ends before
// its deadline and never spins on a sub-millisecond remainder.
int timeout_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

Result<Wake> wait_readable(int first, int second, const StopSignal& stop,
                           Clock::time_point deadline, int& which) {
    // poll(2) skips entries with a negative descriptor.
    pollfd fds[3] = {{stop.fd(), POLLIN, 0}, {first, POLLIN, 0}, {second, POLLIN, 0}};
    while (true) {
        if (stop.raised())
            return Wake::Stop;
        const int n = ::poll(fds, 3, timeout_ms(t_pings.until(deadline)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno("poll");
        }
        if (fds[0].revents != 0 || stop.raised())
            return Wake::Stop;
        for (int i = 0; i < 2; ++i) {
            if (fds[i + 1].revents != 0) {
                which = i;
                return Wake::Ready;
            }
        }
        if (Clock::now() >= deadline)
            return Wake::Deadline;
    }
}

Result<Wake> wait_readable(int fd, const StopSignal& stop, Clock::time_point deadline) {
    int which = 0;
    return wait_readable(fd, -1, stop, deadline, which);
}

void ping_watchdog_while_waiting(Clock::duration interval) {
    t_pings = WatchdogPings{interval, Clock::time_point{}};
}

bool wait_unless_stopped(const StopSignal& stop, Clock::duration duration) {
    const auto woke = wait_readable(-1, stop, Clock::now() + duration);
    return woke && *woke == Wake::Deadline;
}

}  // namespace tolvane
