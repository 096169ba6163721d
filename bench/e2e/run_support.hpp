#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/process.hpp"

// What every end-to-end run needs: the signal, ports, and starting and
// stopping the simulator and the receivers.
namespace tolvane::bench {

inline constexpr std::uint32_t kRate = 48000;

std::int64_t monotonic_ns();

// A UDP port that was free on 127.0.0.1 a moment ago.
Result<std::uint16_t> free_udp_port();

// One second of a 440 Hz sine riding on an offset, as a 16-bit stereo WAV
// file: never silent, so every silent frame the sink records was put in by
// the receiver, and never full scale, so it never looks like a marker. A
// whole number of cycles loops without a seam.
Status write_signal_wav(const std::filesystem::path& path);

// The simulator, under SCHED_FIFO where the machine allows it, so that what
// the rows show is the receivers, not a sender that a busy machine delayed by
// a few ms. Every mode gets the same sender.
testing::Process start_sender(const std::string& sim_bin, const std::vector<std::string>& args);

// The last few hundred characters of a log.
std::string tail_of(const std::string& log);

// `what`, with the end of `p`'s standard error.
Error process_error(std::string what, const testing::Process& p);

// Stops a child with Ctrl-C; an exit other than 0 is an error of the run.
Status stop_process(testing::Process& p, std::string_view name);

}  // namespace tolvane::bench
