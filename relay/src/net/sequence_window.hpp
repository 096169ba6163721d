#pragma once

#include <cstdint>

namespace tolvane::net {

// Late and duplicate AUDIO detection by sequence number. A number at or below
// the last accepted one is stale unless it lies 1000000 or more below it: such
// a jump is the sender restarting its numbering or wrapping past 2^32 - 1.
// Gaps are not waited for; gap() counts them.
class SequenceWindow {
  public:
    static constexpr std::uint32_t kRestartDistance = 1000000;

    // Numbers skipped between the last accepted one and `seq`: 0 for the
    // first, the next, a restart or a jump ahead of kRestartDistance or more.
    std::uint32_t gap(std::uint32_t seq) const {
        if (!has_last_ || seq <= last_ || seq - last_ >= kRestartDistance)
            return 0;
        return seq - last_ - 1;
    }
    // A stale number that repeats the last accepted one.
    bool repeats_last(std::uint32_t seq) const { return has_last_ && seq == last_; }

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
