#include "control/control_rx_loop.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "control/bus_code.hpp"
#include "control/decode_command.hpp"
#include "control/delay_ms.hpp"
#include "control/encode_message.hpp"
#include "core/log.hpp"
#include "core/socket.hpp"
#include "core/wait.hpp"

namespace tolvane::control {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

bool apply_control_command(const RelayControlCommand& command, ControlState& state,
                           Clock::time_point now) {
    return std::visit(
        Overloaded{
            [](const Welcome& c) {
                log::info(log::kControl, "multicast control: received {}", encode_command(c));
                return false;
            },
            [&](const SetSessionDelay& c) {
                state.set_delay_ms(delay_ms_to_f32(c.delay_ms));
                state.set_last_control(now);
                log::info(log::kControl, "multicast control: delay set to {} ms", c.delay_ms);
                return false;
            },
            [&](const SetRelayAssignment& c) {
                state.set_bus(bus_code(c.feed));
                state.set_last_control(now);
                log::info(log::kControl, "multicast control: bus assigned to {}", c.feed);
                return true;
            },
            [&](const Pong&) {
                state.set_last_control(now);
                return false;
            },
        },
        command);
}

void control_rx_loop(int fd, const StopSignal& stop, ControlState& state,
                     const std::function<void(std::uint8_t)>& on_bus_change) {
    std::array<std::byte, 2048> buf{};
    while (true) {
        const auto woke = wait_readable(fd, stop, Clock::time_point::max());
        if (!woke || *woke == Wake::Stop)
            return;
        while (!stop.raised()) {
            auto n = recv_datagram(fd, buf, MSG_DONTWAIT);
            if (!n) {
                if (is_timeout(n.error()))
                    break;
                log::warn(log::kControl, "multicast control: recv error: {}", n.error().joined());
                return;
            }
            auto command = decode_command(std::span(buf).first(*n));
            if (!command) {
                log::warn(log::kControl, "multicast control: parse error: {}",
                          command.error().joined());
                continue;
            }
            if (apply_control_command(*command, state, Clock::now()))
                on_bus_change(state.bus());
        }
    }
}

}  // namespace tolvane::control
