#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

// Helpers shared by the fuzz targets. A broken invariant aborts, which
// libFuzzer reports as a crash with the input that caused it.
namespace tolvane::fuzz {

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond))                                          \
            ::tolvane::fuzz::broken(#cond " (" __FILE__ ")"); \
    } while (false)

inline std::span<const std::byte> bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Little-endian reads done independently of the code under test.
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Keeps a computed value alive so that the reads producing it are done.
inline void consume(std::uint64_t v) {
    static volatile std::uint64_t sink;
    sink = sink + v;
}

}  // namespace tolvane::fuzz
