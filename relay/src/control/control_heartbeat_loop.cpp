#include "control/control_heartbeat_loop.hpp"

#include "control/encode_message.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/socket.hpp"

namespace tolvane::control {

void control_heartbeat_loop(std::string name, const std::atomic<bool>& running, UniqueFd fd,
                            std::chrono::milliseconds period) {
    // The same bytes serve the whole session.
    const std::string heartbeat = encode_event(RelayHeartbeat{std::move(name)});
    while (running.load()) {
        if (auto st = send_datagram(fd.get(), heartbeat); !st)
            log::warn(log::kControl, "multicast control: heartbeat send: {}", st.error().joined());
        if (!sleep_sliced(period, [&] { return !running.load(); }))
            return;
    }
}

}  // namespace tolvane::control
