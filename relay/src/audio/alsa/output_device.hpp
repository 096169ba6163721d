#pragma once

#include <string>
#include <vector>

#include "audio/alsa/supported_config_range.hpp"
#include "core/error.hpp"

namespace tolvane::audio::alsa {

// An ALSA PCM that can be queried for what it plays and opened as an output
// stream (build_output_stream.hpp). Only the name is held; every query opens
// the device afresh.
class OutputDevice {
  public:
    explicit OutputDevice(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // Ranges per channel count (ascending, at most kMaxProbedChannels), then
    // per format in kProbedFormats order; interleaved access only.
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const;
    // pick_default_config() over a fresh query; an error when the query fails
    // or yields nothing.
    Result<SupportedConfig> default_output_config() const;

  private:
    std::string name_;
};

// Plug-in PCMs accept thousands of channels; counts above this are not
// offered.
inline constexpr unsigned kMaxProbedChannels = 32;

// The PCM named "default", without enumerating anything.
OutputDevice default_output_device();

// The "pcm" device name hints in hint order, without "null", keeping the
// devices that open for playback with at least one supported configuration.
Result<std::vector<OutputDevice>> output_devices();

}  // namespace tolvane::audio::alsa
