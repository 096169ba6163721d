#include "main/run_connect.hpp"

#include "core/log.hpp"
#include "core/socket.hpp"
#include "main/connect_session.hpp"
#include "main/ctrl_c.hpp"
#include "main/session_loop.hpp"

namespace tolvane {

namespace {

// The server address, looked up once for every attempt.
Result<SocketAddress> resolve_server(const std::string& server) {
    auto addr = resolve_endpoint(server);
    if (!addr) {
        // An empty lookup is reported as it stands; other failures say what
        // was being resolved.
        if (is_no_addresses_resolved(addr.error()))
            return fail(std::move(addr.error()));
        return fail(std::move(addr.error()).context("resolving " + server));
    }
    log::info(log::kMain, "server: {} → {}", server, addr->to_string());
    return addr;
}

}  // namespace

Status run_connect(const std::string& server, const std::string& name,
                   const std::optional<std::string>& device, std::uint32_t buffer_ms,
                   bool verbose) {
    if (auto handler = install_ctrl_c_handler(); !handler)
        return handler;
    auto address = resolve_server(server);
    if (!address)
        return fail(std::move(address.error()));

    const std::atomic<bool>& shutdown = shutdown_flag();
    const ConnectSettings settings{name, device, buffer_ms, verbose};
    run_session_loop({.prefix = "", .stale = "no packets for >3s, reconnecting"}, shutdown,
                     [&] { return run_session(*address, settings, shutdown); });
    return {};
}

}  // namespace tolvane
