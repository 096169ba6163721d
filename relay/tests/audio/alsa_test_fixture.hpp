#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/fd_capture.hpp"
#include "support/alsa_sink.hpp"

namespace tolvane {

// An in-process ALSA setup of test sinks, applied before the test's first
// ALSA call, with standard error captured so log lines can be checked.
class AlsaTestFixture {
  public:
    explicit AlsaTestFixture(std::vector<testing::SinkDevice> devices)
        : config_(std::move(devices)) {
        init_test_logging();
        config_.apply_to_this_process();
    }

    const testing::AlsaTestConfig& config() const { return config_; }
    std::string log() const { return stderr_.text(); }

  private:
    testing::AlsaTestConfig config_;
    FdCapture stderr_;
};

// The recording of `device` once it holds at least `frames` frames; nullopt
// after `timeout`.
inline std::optional<testing::Recording> wait_for_frames(
    const testing::AlsaTestConfig& config, std::string_view device, std::size_t frames,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto rec = testing::read_recording(config.recording_path(device));
        if (rec && rec->frames() >= frames)
            return rec;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

inline testing::SinkDevice sink(std::string name, std::vector<std::string> formats,
                                unsigned channels_min, unsigned channels_max, unsigned rate_min,
                                unsigned rate_max) {
    testing::SinkDevice d;
    d.name = std::move(name);
    d.description = "test sink " + d.name;
    d.formats = std::move(formats);
    d.channels_min = channels_min;
    d.channels_max = channels_max;
    d.rate_min = rate_min;
    d.rate_max = rate_max;
    return d;
}

}  // namespace tolvane
