/*
 * Checks all the settings of a multicast session once, then hands a finished plan to the
 * reconnecting loop. The stop handlers go in first, because the server lookup and every attempt
 * wait on the signal they set up. Each later step returns its own error, so the loop starts only
 * with a usable server, group, port and source.
 */
#include "main/run_multicast.hpp"

#include <fmt/format.h>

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
    // Settings no attempt could get past end the command before the first.
    if (auto st = check_peer_address(*server); !st)
        return fail(
            std::move(st.error())
                .context(fmt::format("invalid control server: {}", options.control_server)));
    auto group = parse_group_address(options.group_addr);
    if (!group)
        return fail(std::move(group.error()));
    if (auto st = check_port(options.group_port); !st)
        return fail(std::move(st.error()).context("invalid group port"));
    // Stays empty when no source was given; a given one that does not parse ends the command.
    std::optional<in_addr> source;
    if (options.source) {
        auto parsed = parse_source_address(*options.source);
        if (!parsed)
            return fail(std::move(parsed.error()));
        source = *parsed;
    }

    // Lives on this frame, which outlasts the loop, so the lambda below can hold it by reference.
    const MulticastPlan plan{
        .options = options, .control_server = *server, .group = *group, .source = source};
    return run_session_loop({.prefix = "multicast ", .stale = "multicast session stale"}, stop,
                            [&] { return run_multicast_attempt(plan, stop); });
}

}  // namespace tolvane
