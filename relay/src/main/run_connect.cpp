#include "main/run_connect.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/socket.hpp"
#include "main/backoff.hpp"
#include "main/connect_session.hpp"
#include "main/ctrl_c.hpp"

namespace tolvane {

namespace {

constexpr std::chrono::milliseconds kBackoffSlice{100};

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

Status bye() {
    log::info(log::kMain, "bye");
    return {};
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
    std::uint32_t attempt = 0;
    Backoff backoff;
    while (true) {
        if (shutdown.load())
            return bye();
        ++attempt;
        if (attempt >= 2) {
            log::info(log::kMain, "reconnect attempt {} in {}s", attempt,
                      backoff.current().count());
            sleep_sliced(
                backoff.current(), [&] { return shutdown.load(); }, kBackoffSlice);
            if (shutdown.load())
                return bye();
        }

        const auto started = Clock::now();
        auto outcome = run_session(*address, settings, shutdown);
        if (!outcome)
            log::warn(log::kMain, "session error: {}", outcome.error().joined());
        else if (*outcome == SessionOutcome::Shutdown)
            return bye();
        else
            log::warn(log::kMain, "no packets for >3s, reconnecting");
        backoff.after_attempt(Clock::now() - started);
    }
}

}  // namespace tolvane
