#include "control/control_heartbeat_loop.hpp"

#include <string>

#include "control/encode_message.hpp"
#include "core/log.hpp"
#include "core/periodic.hpp"
#include "core/socket.hpp"

namespace tolvane::control {

void control_heartbeat_loop(int fd, std::string_view name, const StopSignal& stop,
                            Clock::duration period) {
    // The same bytes serve the whole session.
    const std::string heartbeat = encode_event(RelayHeartbeat{std::string(name)});
    run_every(stop, period, true, [&] {
        if (auto st = send_datagram(fd, heartbeat); !st)
            log::warn(log::kControl, "multicast control: heartbeat send: {}", st.error().joined());
    });
}

}  // namespace tolvane::control
