/*
 * Sends state messages to systemd through sd_notify. The public calls build one assignment each
 * and pass it to send, which logs a failure and returns normally, so callers have nothing to
 * check.
 */
#include "core/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.hpp"

namespace tolvane::service_notify {

namespace {

// unset_environment = 0: NOTIFY_SOCKET stays for the next call.
void send(const std::string& message) {
    int r = sd_notify(0, message.c_str());
    // sd_notify returns 0 when NOTIFY_SOCKET is unset, so running without a manager logs nothing;
    // failures are negative errno values.
    if (r < 0)
        log::debug(log::kMain, "service notification '{}' not sent: {}", message,
                   std::strerror(-r));
}

}  // namespace

bool active() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

void ready() {
    send("READY=1");
}

void status(std::string_view text) {
    std::string message = "STATUS=";
    message.reserve(message.size() + text.size());
    for (char c : text)
        message += (c == '\n' || c == '\r') ? ' ' : c;
    send(message);
}

void watchdog() {
    send("WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdog_interval() {
    std::uint64_t usec = 0;
    // Checks WATCHDOG_PID against this process; unset_environment = 0.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::nullopt;
    // A 30000000 µs timeout gives 15000000; the lower bound of 1 keeps a timeout of 1 µs from
    // becoming a zero interval.
    return std::chrono::microseconds(std::max<std::uint64_t>(usec / 2, 1));
}

void stopping() {
    send("STOPPING=1");
}

}  // namespace tolvane::service_notify
