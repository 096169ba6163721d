/*
 * Sends one session's heartbeat at a steady interval until the stop signal ends the periodic run;
 * a failed send costs only that tick.
 */
#include "net/heartbeat_loop.hpp"

#include <span>

#include "core/log.hpp"
#include "core/log_limiter.hpp"
#include "core/periodic.hpp"
#include "core/socket.hpp"
#include "net/datagrams.hpp"

namespace tolvane::net {

void heartbeat_loop(int fd, std::uint32_t session, const StopSignal& stop,
                    Clock::duration interval) {
    // Depends on the session alone, so one encoding serves the whole loop.
    const auto heartbeat = encode_heartbeat(session);
    run_every(stop, interval, true, [&] {
        // A peer's ICMP errors make sends fail: limited like input.
        static log::RateLimiter send_error{log::Level::Warn, log::kNet, "heartbeat send"};
        if (auto sent = send_datagram(fd, std::span<const std::byte>(heartbeat)); !sent)
            send_error.log("heartbeat send: {}", sent.error().message());
    });
}

}  // namespace tolvane::net
