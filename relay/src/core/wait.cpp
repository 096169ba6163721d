#include "core/wait.hpp"

#include <poll.h>

#include <cerrno>

namespace tolvane {

namespace {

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

Result<Wake> wait_readable(int fd, const StopSignal& stop, Clock::time_point deadline) {
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    while (true) {
        if (stop.raised())
            return Wake::Stop;
        const int n = ::poll(fds, count, timeout_ms(deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno("poll");
        }
        if (fds[0].revents != 0 || stop.raised())
            return Wake::Stop;
        if (count == 2 && fds[1].revents != 0)
            return Wake::Ready;
        if (Clock::now() >= deadline)
            return Wake::Deadline;
    }
}

bool wait_unless_stopped(const StopSignal& stop, Clock::duration duration) {
    const auto woke = wait_readable(-1, stop, Clock::now() + duration);
    return woke && *woke == Wake::Deadline;
}

}  // namespace tolvane
