#pragma once

#include <cstdint>
#include <utility>

#include "audio/output.hpp"
#include "main/adaptive_target.hpp"

namespace tolvane {

// The output a session of `command` (Connect or ConnectMulticast) asks for:
// the command's device, buffer and mode, for the stream the session plays
// (with the multicast delay line when `delayed` has one).
template <class Command>
audio::OutputRequest output_request(const Command& command, std::uint32_t sample_rate,
                                    std::uint16_t channels, audio::DelayedControl delayed = {}) {
    return {.device = command.device,
            .buffer_ms = command.buffer_ms,
            .mode = command.adaptive ? audio::OutputMode::Adaptive : audio::OutputMode::Default,
            .tuner = auto_target(command.auto_buffer),
            .sample_rate = sample_rate,
            .channels = channels,
            .delayed = std::move(delayed)};
}

}  // namespace tolvane
