#include "control/control_heartbeat_loop.hpp"

#include <string>

#include "control/encode_message.hpp"
#include "core/log.hpp"
#include "core/log_limiter.hpp"
#include "core/periodic.hpp"
#include "core/socket.hpp"

namespace tolvane::control {

void control_heartbeat_loop(int fd, std::string_view name, const StopSignal& stop,
                            Clock::duration period) {
    // The same bytes serve the whole session.
    const std::string heartbeat = encode_event(RelayHeartbeat{std::string(name)});
    run_every(stop, period, true, [&] {
        // A peer's ICMP errors make sends fail: limited like input.
        static log::RateLimiter send_error{log::Level::Warn, log::kControl,
                                           "multicast control: heartbeat send"};
        if (auto st = send_datagram(fd, heartbeat); !st)
            send_error.log("multicast control: heartbeat send: {}", st.error().message());
    });
}

}  // namespace tolvane::control
