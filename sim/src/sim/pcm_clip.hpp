#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::sim {

// Audio loaded from a file, ready to send: interleaved 16-bit stereo.
struct PcmClip {
    std::uint32_t sample_rate = 0;
    // Channels of the file: 1 (duplicated into both sides) or 2.
    std::uint16_t file_channels = 0;
    std::vector<std::int16_t> samples;
    // The data chunk announced more bytes than the file holds (a recording
    // that was cut off); what is there is used.
    bool truncated = false;

    std::size_t frames() const { return samples.size() / 2; }
};

}  // namespace tolvane::sim
