#pragma once

#include <optional>
#include <span>

#include "audio/alsa/supported_config_range.hpp"

namespace tolvane::audio::alsa {

// The device default among its ranges: the greatest range by, in turn,
// 2 channels, 1 channel, more channels, f32, s16, u16, 44100 Hz within the
// range, higher max rate (the later of two equal ranges wins); played at
// 44100 Hz when the range has it, else at its max rate. nullopt: no ranges.
std::optional<SupportedConfig> pick_default_config(std::span<const SupportedConfigRange> ranges);

}  // namespace tolvane::audio::alsa
