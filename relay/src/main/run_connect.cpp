#include "main/run_connect.hpp"

#include "core/log.hpp"
#include "core/resolve_until_stopped.hpp"
#include "main/connect_session.hpp"
#include "main/multicast_arguments.hpp"
#include "main/session_loop.hpp"
#include "main/stop_signals.hpp"

namespace tolvane {

namespace {

// The server address, looked up once for every attempt.
Result<SocketAddress> resolve_server(const std::string& server, const StopSignal& stop) {
    auto addr = resolve_until_stopped(server, stop);
    if (!addr) {
        // An empty lookup and a stop are reported as they stand; other
        // failures say what was being resolved.
        if (is_no_addresses_resolved(addr.error()) || is_stop_request(addr.error()))
            return fail(std::move(addr.error()));
        return fail(std::move(addr.error()).context("resolving " + server));
    }
    log::info(log::kMain, "server: {} → {}", server, addr->to_string());
    return addr;
}

}  // namespace

Status run_connect(const Connect& options) {
    if (auto handler = install_stop_handlers(); !handler)
        return handler;
    const StopSignal& stop = process_stop();
    auto address = resolve_server(options.server, stop);
    if (!address) {
        if (is_stop_request(address.error())) {
            log::info(log::kMain, "bye");
            return {};
        }
        return fail(std::move(address.error()));
    }

    // An address no attempt could reach ends the command before the first.
    if (auto st = check_peer_address(*address); !st)
        return fail(std::move(st.error()).context("invalid server: " + options.server));

    const ConnectPlan plan{.options = options, .server = *address};
    return run_session_loop({.prefix = "", .stale = "no packets for >3s"}, stop,
                            [&] { return run_connect_attempt(plan, stop); });
}

}  // namespace tolvane
