#include "main/run_multicast.hpp"

#include "core/log.hpp"
#include "main/multicast_arguments.hpp"
#include "main/multicast_session.hpp"
#include "main/session_loop.hpp"
#include "main/stop_signals.hpp"

namespace tolvane {

Status run_multicast(const ConnectMulticast& options) {
    if (auto st = install_stop_handlers(); !st)
        return st;
    const StopSignal& stop = process_stop();
    auto server = resolve_control_server(options.control_server, stop);
    if (!server) {
        if (is_stop_request(server.error())) {
            log::info(log::kMain, "bye");
            return {};
        }
        return fail(std::move(server.error()));
    }
    auto group = parse_group_address(options.group_addr);
    if (!group)
        return fail(std::move(group.error()));

    const MulticastPlan plan{.options = options, .control_server = *server, .group = *group};
    run_session_loop({.prefix = "multicast ", .stale = "multicast session stale, reconnecting"},
                     stop, [&] { return run_multicast_attempt(plan, stop); });
    return {};
}

}  // namespace tolvane
