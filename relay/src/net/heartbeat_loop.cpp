#include "net/heartbeat_loop.hpp"

#include <span>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/socket.hpp"
#include "net/datagrams.hpp"

namespace tolvane::net {

void heartbeat_loop(UniqueFd fd, std::uint32_t session, const std::atomic<bool>& running,
                    std::chrono::milliseconds interval) {
    const auto heartbeat = encode_heartbeat(session);
    while (running.load()) {
        if (auto sent = send_datagram(fd.get(), std::span<const std::byte>(heartbeat)); !sent)
            log::warn(log::kNet, "heartbeat send: {}", sent.error().message());
        if (!sleep_sliced(interval, [&] { return !running.load(); }))
            return;
    }
}

}  // namespace tolvane::net
