/*
 * Checks the receivers' buffer settings as text and renders them for labels. Both parsers share
 * one strict millisecond reader, so a malformed setting comes back as an error quoting the input.
 */
#include "e2e/receiver_buffer.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace tolvane::bench {

namespace {

// Milliseconds filling all of `text`, above 0 and at most an hour.
std::optional<double> positive_ms(std::string_view text) {
    double v = 0;
    const char* end = text.data() + text.size();
    // Trailing text such as "10ms" stops the parse before `end`. A number out of double's range
    // leaves `v` at 0, and NaN fails `v > 0`, so both are refused.
    if (text.empty() || std::from_chars(text.data(), end, v).ptr != end || !(v > 0) ||
        v > 3'600'000)
        return std::nullopt;
    return v;
}

// The one-hour cap keeps this in range: 3,600,000 ms is 3,600,000,000 us, which still fits 32
// bits.
std::uint32_t to_us(double ms) {
    return static_cast<std::uint32_t>(std::lround(ms * 1000));
}

}  // namespace

Result<std::string> parse_relay_buffer(std::string_view text) {
    if (text.starts_with("auto") || positive_ms(text))
        return std::string(text);
    return fail(fmt::format("buffer \"{}\": give milliseconds above 0, or auto", text));
}

std::string relay_buffer_label(std::string_view buffer) {
    return buffer.starts_with("auto") ? std::string(buffer) : fmt::format("{} ms", buffer);
}

Result<ReferenceBuffer> parse_reference_buffer(std::string_view text) {
    const auto slash = text.find('/');
    const auto buffer = positive_ms(text.substr(0, slash));
    // Without a slash, `slash + 1` would wrap to 0 and read the whole text as the period. "20/5"
    // passes as 5 <= 10; "10/6" fails.
    if (slash != std::string_view::npos && buffer)
        if (const auto period = positive_ms(text.substr(slash + 1));
            period && *period <= *buffer / 2)
            return ReferenceBuffer{to_us(*buffer), to_us(*period)};
    return fail(fmt::format(
        "reference \"{}\": give BUFFER/PERIOD in ms, the buffer at least two periods", text));
}

std::string reference_label(const ReferenceBuffer& r) {
    return fmt::format("{}/{}", r.buffer_us / 1000.0, r.period_us / 1000.0);
}

}  // namespace tolvane::bench
