/*
 * Receives control commands and applies them to the shared ControlState until a stop or a socket
 * failure. control_rx_loop() sleeps until the socket is readable, drains the queued datagrams
 * without blocking and hands each decoded command to apply_control_command(). The returned flag
 * tells the loop whether to call on_bus_change, which runs on the loop's own thread and delays
 * further receiving while it runs.
 */
#include "control/control_rx_loop.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "control/bus_code.hpp"
#include "control/decode_command.hpp"
#include "control/delay_ms.hpp"
#include "control/encode_message.hpp"
#include "core/log.hpp"
#include "core/log_limiter.hpp"
#include "core/socket.hpp"
#include "core/text/peer_text.hpp"
#include "core/wait.hpp"

namespace tolvane::control {

namespace {

// Merges several lambdas into one callable, so std::visit picks the one for the command's type; a
// command type that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Returns true for a bus assignment, even one that repeats the current bus, so the callback must
// cope with an unchanged code.
bool apply_control_command(const RelayControlCommand& command, ControlState& state,
                           Clock::time_point now) {
    return std::visit(
        Overloaded{
            // The mixer decides how often these come: each line is limited,
            // the texts it chose are shown as peer text, and a message shown
            // as JSON is shown as the JSON that came.
            [](const Welcome& c) {
                // A welcome arriving here is only logged: bus, delay and last-control time stay as
                // they are.
                static log::RateLimiter welcome{log::Level::Info, log::kControl,
                                                "multicast control: received"};
                welcome.log("multicast control: received {}", text::json_text(encode_command(c)));
                return false;
            },
            [&](const SetSessionDelay& c) {
                state.set_delay_ms(delay_ms_to_f32(c.delay_ms));
                state.set_last_control(now);
                static log::RateLimiter delay{log::Level::Info, log::kControl,
                                              "multicast control: delay set"};
                delay.log("multicast control: delay set to {} ms", c.delay_ms);
                return false;
            },
            [&](const SetRelayAssignment& c) {
                // The name is stored as its code: "cue" becomes 3, and an unknown name becomes 1
                // rather than being refused.
                state.set_bus(bus_code(c.feed));
                state.set_last_control(now);
                static log::RateLimiter assigned{log::Level::Info, log::kControl,
                                                 "multicast control: bus assigned"};
                assigned.log("multicast control: bus assigned to {}", text::peer_text(c.feed));
                return true;
            },
            [&](const Pong&) {
                // A pong carries no setting; it just refreshes the time of the last control
                // message.
                state.set_last_control(now);
                return false;
            },
        },
        command);
}

void control_rx_loop(int fd, const StopSignal& stop, ControlState& state,
                     const std::function<void(std::uint8_t)>& on_bus_change) {
    std::array<std::byte, kMaxControlMessage> buf{};
    while (true) {
        // No deadline: a silent peer keeps the loop asleep until a datagram, a stop or a failed
        // wait.
        const auto woke = wait_readable(fd, stop, Clock::time_point::max());
        if (!woke || *woke == Wake::Stop)
            return;
        // Checking the stop before each datagram keeps a steady stream of them from holding up
        // shutdown.
        while (!stop.raised()) {
            // MSG_TRUNC: the whole length, so a longer message is refused
            // rather than read cut.
            auto n = recv_datagram(fd, buf, MSG_DONTWAIT | MSG_TRUNC);
            if (!n) {
                // With MSG_DONTWAIT a time-out means the queue is empty, so the loop goes back to
                // waiting; another error ends the worker.
                if (is_timeout(n.error()))
                    break;
                log::warn(log::kControl, "multicast control: recv error: {}", n.error().joined());
                return;
            }
            auto command = decode_received(buf, *n);
            if (!command) {
                // Anyone can send here, and the reader's text quotes them.
                static log::RateLimiter parse_error{log::Level::Warn, log::kControl,
                                                    "multicast control: parse error"};
                parse_error.log("multicast control: parse error: {}",
                                text::peer_text(command.error().message()));
                // A malformed datagram is dropped without touching the state, and draining goes on
                // with the next.
                continue;
            }
            // The state already holds the new bus at this point, so the callback gets the code
            // just stored.
            if (apply_control_command(*command, state, Clock::now()))
                on_bus_change(state.bus());
        }
    }
}

}  // namespace tolvane::control
