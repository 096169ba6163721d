#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolvane::bench {

// The relay's --buffer-ms as the run passes it: milliseconds ("10", "2.5"),
// or "auto" and whatever follows it ("auto:5-50"), which the relay checks.
Result<std::string> parse_relay_buffer(std::string_view text);

// "10 ms", or the auto setting as given.
std::string relay_buffer_label(std::string_view buffer);

// The reference receiver's device buffer and period (aplay's --buffer-time
// and --period-time), named "BUFFER/PERIOD" in ms: "20/5", "10/2.5".
struct ReferenceBuffer {
    std::uint32_t buffer_us = 20000;
    std::uint32_t period_us = 5000;
};

Result<ReferenceBuffer> parse_reference_buffer(std::string_view text);

// "20/5", as parsed.
std::string reference_label(const ReferenceBuffer& r);

}  // namespace tolvane::bench
