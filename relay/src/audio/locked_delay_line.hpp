#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "tolvane/dsp/stereo_delay_line.hpp"

namespace tolvane::audio {

// The multicast session's delay line and its one lock. The render callback
// holds the lock for one whole buffer; the control client takes it only to
// hand over a new delay, so it is contended only when the delay changes.
struct LockedDelayLine {
    explicit LockedDelayLine(std::size_t delay) : line(delay) {}

    std::mutex mutex;
    dsp::StereoDelayLine line;
};

using DelayLineHandle = std::shared_ptr<LockedDelayLine>;

}  // namespace tolvane::audio
