#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {

// One paced test-sink PCM of an AlsaTestConfig. The sink takes frames at the
// real-time rate of the stream and records every frame it is given.
struct SinkDevice {
    std::string name;         // PCM name: "default", "hdmi_out", ... (no ":", which
                              // ALSA reads as the start of arguments)
    std::string description;  // hint description
    std::vector<std::string> formats{"FLOAT_LE", "S16_LE"};
    unsigned channels_min = 1, channels_max = 8;
    unsigned rate_min = 8000, rate_max = 192000;
    unsigned min_buffer_frames = 0;  // smaller buffers are refused
    // The device's clock runs this many ppm fast (negative: slow): it takes
    // rate * (1 + rate_ppm / 10^6) frames per second.
    double rate_ppm = 0;
    // Also log, per period, when frames are heard (see read_heard_log()).
    bool log_heard = false;
    // Let the test inject faults (see AlsaTestConfig::inject_fault()).
    bool faults = false;
    // Written to standard error each time the device is opened (not empty),
    // as the libraries behind some plug-ins do.
    std::string says_on_open{};
};

// A temporary ALSA setup: a HOME whose .asoundrc defines each device as a paced
// test-sink PCM (with hints) recording every frame it is given; "default" when
// named so. ALSA_CONFIG_PATH points at that file alone, so nothing of the
// machine's own ALSA setup (sound cards, system PCMs) shows through.
class AlsaTestConfig {
  public:
    explicit AlsaTestConfig(std::vector<SinkDevice> devices);

    EnvChanges env() const;  // for Process::start (HOME=..., ALSA vars)
    // setenv() for in-process tests. alsa-lib reloads its configuration when
    // the set of configuration files changes, and every AlsaTestConfig has its
    // own file, so applying a new one before the next ALSA call is enough.
    void apply_to_this_process() const;
    std::filesystem::path recording_path(std::string_view device) const;
    std::filesystem::path heard_log_path(std::string_view device) const;
    // Makes the sink of `device` (declared with `faults`) fail the next time
    // the relay asks for its position or writes: "io_error", "suspend MS",
    // "stall MS" or "disconnect MS" (the device then stays away for MS ms).
    void inject_fault(std::string_view device, std::string_view command) const;
    // True once the sink has taken the fault last injected.
    bool fault_taken(std::string_view device) const;
    std::filesystem::path asoundrc() const { return home_ / ".asoundrc"; }

  private:
    TempDir dir_;
    std::filesystem::path home_;
};

// What a sink recorded: the stream format of the latest hw_params and every
// frame written since (a change of format, channels or rate starts the
// recording over).
struct Recording {
    std::string format;  // "FLOAT_LE" or "S16_LE"
    unsigned channels = 0, rate = 0;
    std::vector<float> f32;         // filled for FLOAT_LE
    std::vector<std::int16_t> s16;  // filled for S16_LE
    std::size_t frames() const;
};

// nullopt when the file does not exist yet or is not a sink recording.
std::optional<Recording> read_recording(const std::filesystem::path& p);

// One line of a heard log: the recording's frame `frame` reaches the listener
// at CLOCK_MONOTONIC time `monotonic_ns`. One entry per period played.
struct HeardMark {
    std::uint64_t frame = 0;
    std::uint64_t monotonic_ns = 0;
};
std::vector<HeardMark> read_heard_log(const std::filesystem::path& p);

// The absolute path of the sink plugin (libasound_module_pcm_tolvanesink.so).
std::string sink_plugin_path();

}  // namespace tolvane::testing
