#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.hpp"
#include "sim/pcm_clip.hpp"

namespace tolvane::sim {

// Reads a RIFF/WAVE file holding 16-bit PCM, mono or stereo (also in the
// extensible format). Anything else is an error naming what the file holds,
// e.g. "unsupported WAV encoding: IEEE float (format tag 3); only 16-bit PCM
// is supported" or "missing data chunk".
Result<PcmClip> parse_wav(std::span<const std::byte> bytes);

// Reads and parses a file; errors carry the context "reading WAV file {path}".
Result<PcmClip> load_wav(const std::string& path);

}  // namespace tolvane::sim
