#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Notifications to the service manager that started the relay (a unit with
// Type=notify): readiness, a one-line status, watchdog pings and the start of
// shutdown. Without NOTIFY_SOCKET in the environment every call does nothing.
// A failed notification never fails the program: it is logged at debug level
// and otherwise ignored. Callable from any thread, but not from real-time code
// (each call is a few system calls).
namespace tolvane::service_notify {

// True when a service manager listens (NOTIFY_SOCKET is set).
bool active();

// "READY=1": start-up is complete.
void ready();

// "STATUS=...", e.g. "playing 48000 Hz from studio-mixer". Line breaks in
// `text` become spaces, so a status cannot carry another assignment.
void status(std::string_view text);

// "WATCHDOG=1": the process is alive. Send at least every watchdog_interval().
void watchdog();

// How often to call watchdog(): half the timeout the manager set
// (WATCHDOG_USEC), so one late ping is not fatal; nullopt when the manager
// expects no pings, or expects them from another process (WATCHDOG_PID).
std::optional<std::chrono::microseconds> watchdog_interval();

// "STOPPING=1": shutdown has begun.
void stopping();

}  // namespace tolvane::service_notify
