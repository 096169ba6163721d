#include "main/run_multicast.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "main/backoff.hpp"
#include "main/ctrl_c.hpp"
#include "main/multicast_arguments.hpp"
#include "main/multicast_session.hpp"

namespace tolvane {

Status run_multicast(const std::string& control_server, const std::string& group_addr,
                     std::uint16_t group_port, const std::string& name,
                     const std::optional<std::string>& device, std::uint32_t buffer_ms,
                     bool verbose) {
    if (auto st = install_ctrl_c_handler(); !st)
        return st;
    auto server = resolve_control_server(control_server);
    if (!server)
        return fail(std::move(server.error()));
    auto group = parse_group_address(group_addr);
    if (!group)
        return fail(std::move(group.error()));

    const MulticastSettings settings{
        .control_server = *server,
        .group = *group,
        .group_port = group_port,
        .name = name,
        .device = device,
        .buffer_ms = buffer_ms,
        .verbose = verbose,
    };
    const std::atomic<bool>& shutdown = shutdown_flag();
    const auto stopping = [&] { return shutdown.load(); };
    Backoff backoff;
    std::uint32_t attempt = 0;
    while (true) {
        if (stopping())
            break;
        ++attempt;
        if (attempt >= 2) {
            log::info(log::kMain, "multicast reconnect attempt {} in {}s", attempt,
                      backoff.current().count());
            sleep_sliced(backoff.current(), stopping);
            if (stopping())
                break;
        }
        const auto session_start = Clock::now();
        auto outcome = run_multicast_session(settings, shutdown);
        if (outcome && *outcome == MulticastSessionEnd::Shutdown)
            break;
        if (outcome)
            log::warn(log::kMain, "multicast session stale, reconnecting");
        else
            log::warn(log::kMain, "multicast session error: {}", outcome.error().joined());
        backoff.after_attempt(Clock::now() - session_start);
    }
    log::info(log::kMain, "bye");
    return {};
}

}  // namespace tolvane
