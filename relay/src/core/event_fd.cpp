/*
 * Turns a Linux eventfd into a wake-up for poll(), and pairs one with an atomic flag to make a
 * stop request.
 */
#include "core/event_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace tolvane {

Result<EventFd> EventFd::create() {
    // Non-blocking, so clear() on a counter already at zero gets EAGAIN and returns instead of
    // hanging.
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid())
        return fail_errno("eventfd");
    return EventFd(std::move(fd));
}

void EventFd::signal() const {
    const std::uint64_t one = 1;
    // Only EINTR can stop the write: the counter never nears its limit.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventFd::clear() const {
    std::uint64_t count = 0;
    while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

Result<std::unique_ptr<StopSignal>> StopSignal::create() {
    auto event = EventFd::create();
    if (!event)
        return fail(std::move(event.error()));
    return std::unique_ptr<StopSignal>(new StopSignal(std::move(*event)));
}

void StopSignal::raise() {
    // Set before the signal, so a thread woken by the descriptor already finds raised() true.
    raised_.store(true, std::memory_order_release);
    event_.signal();
}

}  // namespace tolvane
