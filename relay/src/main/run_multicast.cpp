#include "main/run_multicast.hpp"

#include "main/ctrl_c.hpp"
#include "main/multicast_arguments.hpp"
#include "main/multicast_session.hpp"
#include "main/session_loop.hpp"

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
    run_session_loop({.prefix = "multicast ", .stale = "multicast session stale, reconnecting"},
                     shutdown, [&] { return run_multicast_session(settings, shutdown); });
    return {};
}

}  // namespace tolvane
