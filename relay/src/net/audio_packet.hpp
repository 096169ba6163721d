#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvane::net {

struct StereoFrame {
    std::int16_t left;
    std::int16_t right;
};

// The whole 4-byte frames of an AUDIO payload, read in place from the receive
// buffer (no copy, no allocation); 1 to 3 trailing bytes are not a frame.
class StereoFrames {
  public:
    StereoFrames() = default;
    explicit StereoFrames(std::span<const std::byte> payload) : payload_(payload) {}

    std::size_t size() const { return payload_.size() / 4; }
    bool empty() const { return size() == 0; }

    StereoFrame operator[](std::size_t i) const {
        const std::byte* f = payload_.data() + i * 4;
        return {read_i16(f), read_i16(f + 2)};
    }

  private:
    static std::int16_t read_i16(const std::byte* p) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) |
                                         static_cast<std::uint16_t>(p[1]) << 8);
    }

    std::span<const std::byte> payload_;
};

// A parsed AUDIO datagram; `frames` points into the datagram it came from.
struct AudioPacket {
    std::uint32_t sequence = 0;
    StereoFrames frames;
};

}  // namespace tolvane::net
