#include "control/control_rx_loop.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include "control/bus_code.hpp"
#include "control/decode_command.hpp"
#include "control/delay_ms.hpp"
#include "control/encode_message.hpp"
#include "core/log.hpp"
#include "core/socket.hpp"

namespace tolvane::control {

namespace {

constexpr auto kReceiveSlice = std::chrono::milliseconds(500);

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

void apply_control_command(const RelayControlCommand& command, ControlState& state,
                           audio::LockedDelayLine& line, Clock::time_point now) {
    std::visit(
        Overloaded{
            [](const Welcome& c) {
                log::info(log::kControl, "multicast control: received {}", encode_command(c));
            },
            [&](const SetSessionDelay& c) {
                const float delay_ms = delay_ms_to_f32(c.delay_ms);
                state.set_delay_ms(delay_ms);
                state.set_last_control(now);
                {
                    std::lock_guard lock(line.mutex);
                    line.line.set_delay(dsp::delay_ms_to_samples(delay_ms));
                }
                log::info(log::kControl, "multicast control: delay set to {} ms", c.delay_ms);
            },
            [&](const SetRelayAssignment& c) {
                state.set_bus(bus_code(c.feed));
                state.set_last_control(now);
                log::info(log::kControl, "multicast control: bus assigned to {}", c.feed);
            },
            [&](const Pong&) { state.set_last_control(now); },
        },
        command);
}

void control_rx_loop(ControlState& state, audio::LockedDelayLine& line,
                     const std::atomic<bool>& running, UniqueFd fd) {
    if (auto st = set_recv_timeout(fd.get(), kReceiveSlice); !st) {
        // Only a descriptor that is not a socket can refuse a time-out.
        std::fprintf(stderr, "fatal: setting the control receive time-out: %s\n",
                     st.error().joined().c_str());
        std::abort();
    }
    std::array<std::byte, 2048> buf{};
    while (running.load()) {
        auto n = recv_datagram(fd.get(), buf);
        if (!n) {
            if (is_timeout(n.error()))
                continue;
            log::warn(log::kControl, "multicast control: recv error: {}", n.error().joined());
            return;
        }
        auto command = decode_command(std::span(buf).first(*n));
        if (!command) {
            log::warn(log::kControl, "multicast control: parse error: {}",
                      command.error().joined());
            continue;
        }
        apply_control_command(*command, state, line, Clock::now());
    }
}

}  // namespace tolvane::control
