/*
 * Resolves an address while staying responsive to a stop request. A detached thread runs the
 * blocking look-up and the caller waits on an event descriptor and the stop signal together. The
 * two sides share only a PendingLookup, held by shared_ptr so that whichever finishes last
 * releases it.
 */
#include "core/resolve_until_stopped.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/wait.hpp"

namespace tolvane {

namespace {

// Shared by the caller and the look-up thread, which may outlive the caller.
struct PendingLookup {
    explicit PendingLookup(EventFd e) : done(std::move(e)) {}
    EventFd done;
    std::mutex mutex;
    std::optional<Result<SocketAddress>> result;
};

}  // namespace

Result<SocketAddress> resolve_until_stopped(std::string_view text, const StopSignal& stop) {
    if (auto numeric = parse_socket_address(text))
        return numeric;
    auto done = EventFd::create();
    if (!done)
        return fail(std::move(done.error()));
    auto pending = std::make_shared<PendingLookup>(std::move(*done));
    try {
        // The text is copied because the view's bytes may be gone once the caller returns on a
        // stop.
        std::thread([pending, text = std::string(text)] {
            auto address = resolve_endpoint(text);
            {
                std::lock_guard lock(pending->mutex);
                pending->result = std::move(address);
            }
            // Signalled after the result is stored, so a caller woken by it finds the optional
            // filled.
            pending->done.signal();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(Error::from_errno(e.code().value()).context("starting the address look-up"));
    }
    const auto woke = wait_readable(pending->done.fd(), stop, Clock::time_point::max());
    if (!woke)
        return fail(std::move(woke.error()));
    if (*woke == Wake::Stop)
        return fail(Error(fmt::format("stop requested while resolving {}", text), kStopRequested));
    std::lock_guard lock(pending->mutex);
    return std::move(*pending->result);
}

}  // namespace tolvane
