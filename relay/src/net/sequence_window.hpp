#pragma once

#include <cstdint>

namespace tolvane::net {

// Late and duplicate AUDIO detection by sequence number. A number at or below
// the last accepted one is stale unless it lies 1000000 or more below it: such
// a jump is the sender restarting its numbering or wrapping past 2^32 - 1.
// Gaps are neither counted nor waited for.
class SequenceWindow {
  public:
    static constexpr std::uint32_t kRestartDistance = 1000000;

    bool accepts(std::uint32_t seq) const {
        return !has_last_ || seq > last_ || last_ - seq >= kRestartDistance;
    }
    void record(std::uint32_t seq) {
        last_ = seq;
        has_last_ = true;
    }

  private:
    bool has_last_ = false;  // nothing accepted yet: any number starts the session
    std::uint32_t last_ = 0;
};

}  // namespace tolvane::net
