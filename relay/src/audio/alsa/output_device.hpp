#pragma once

#include <string>
#include <vector>

#include "audio/alsa/supported_config_range.hpp"
#include "core/error.hpp"

namespace tolvane::audio::alsa {

// An ALSA PCM that can be queried for what it plays and opened as an output
// stream (build_output_stream.hpp). Only the name (and the hint's
// description, when it came from a hint) is held; every query opens the
// device afresh.
class OutputDevice {
  public:
    explicit OutputDevice(std::string name, std::string description = {})
        : name_(std::move(name)), description_(std::move(description)) {}

    const std::string& name() const { return name_; }
    // The hint's description, lines joined by a space; empty when none.
    const std::string& description() const { return description_; }

    // Ranges per channel count (ascending, at most kMaxProbedChannels), then
    // per format in kProbedFormats order; interleaved access only.
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const;
    // pick_default_config() over a fresh query; an error when the query fails
    // or yields nothing.
    Result<SupportedConfig> default_output_config() const;

  private:
    std::string name_;
    std::string description_;
};

// Plug-in PCMs accept thousands of channels; counts above this are not
// offered.
inline constexpr unsigned kMaxProbedChannels = 32;

// The PCM named "default", without enumerating anything.
OutputDevice default_output_device();

// The "pcm" device name hints in hint order, without "null". Nothing is
// opened: opening some plug-ins starts their libraries, which may have
// their say on standard error.
Result<std::vector<OutputDevice>> device_hints();

// True when `device` opens for playback with at least one supported
// configuration; why not is logged at debug level.
bool is_output_device(const OutputDevice& device);

// The device_hints() that are output devices (is_output_device()).
Result<std::vector<OutputDevice>> output_devices();

// Success when the PCM `name` (any ALSA PCM string: "hw:0,0", "plughw:1",
// a name of the configuration, "null") opens for playback right now, else
// why not, in alsa-lib's words.
Status opens_for_playback(const std::string& name);

// True when the ALSA configuration defines the PCM `name` ("hw:0,0" is
// defined whether or not card 0 is there; a mistyped name is not).
bool pcm_defined(const std::string& name);

}  // namespace tolvane::audio::alsa
