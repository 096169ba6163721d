/*
 * Appends fields, low byte first, to one growing vector; calls return the object, so a file is
 * written as a chain in file order. Nothing is validated or patched later, so a caller can
 * announce one length and write another to get a damaged file.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvane::sim::testing {

// Builds WAV files byte by byte, including broken ones.
class WavBytes {
  public:
    // The RIFF size stays 0 whatever is appended.
    WavBytes() { text("RIFF"), u32(0), text("WAVE"); }

    WavBytes& text(std::string_view s) {
        for (char c : s)
            bytes_.push_back(static_cast<std::byte>(c));
        return *this;
    }
    WavBytes& zeros(std::size_t n) {
        bytes_.insert(bytes_.end(), n, std::byte{0});
        return *this;
    }
    WavBytes& u16(std::uint16_t v) {
        bytes_.push_back(static_cast<std::byte>(v & 0xFF));
        bytes_.push_back(static_cast<std::byte>(v >> 8));
        return *this;
    }
    WavBytes& u32(std::uint32_t v) {
        return u16(v & 0xFFFF).u16(static_cast<std::uint16_t>(v >> 16));
    }

    // A plain 16-byte fmt chunk.
    WavBytes& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                  std::uint16_t bits) {
        const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
        return text("fmt ")
            .u32(16)
            .u16(tag)
            .u16(channels)
            .u32(rate)
            .u32(rate * align)
            .u16(align)
            .u16(bits);
    }
    WavBytes& data(const std::vector<std::int16_t>& samples) {
        // Samples take 2 bytes each whatever bit depth fmt() announced.
        text("data").u32(static_cast<std::uint32_t>(samples.size() * 2));
        for (auto s : samples)
            u16(static_cast<std::uint16_t>(s));
        return *this;
    }
    // Refers into this object: when the chain starts from a temporary, copy or use the result
    // within the same expression.
    const std::vector<std::byte>& bytes() const { return bytes_; }

  private:
    std::vector<std::byte> bytes_;
};

}  // namespace tolvane::sim::testing
