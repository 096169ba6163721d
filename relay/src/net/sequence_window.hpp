#pragma once

#include <cstdint>

namespace tolvane::net {

// Late and duplicate AUDIO detection by sequence number. A number at or below
// the last accepted one is stale unless it lies 1000000 or more below it: such
// a jump is the sender restarting its numbering or wrapping past 2^32 - 1.
// Gaps are not waited for; gap() counts them.
//
// One stray number far ahead would make every genuine datagram after it look
// late. So when kResyncAfter rejected numbers in a row each exceed the one
// before (a stream of its own, just behind), the newest of them becomes the
// last accepted number: the sender restarted below the old count.
class SequenceWindow {
  public:
    static constexpr std::uint32_t kRestartDistance = 1000000;
    static constexpr std::uint32_t kResyncAfter = 50;

    enum class Verdict {
        Accepted,
        Rejected,
        // Accepted as the end of a run of kResyncAfter rejected numbers.
        Resynced,
    };

    // Judges `seq` and records it when accepted.
    Verdict offer(std::uint32_t seq) {
        if (accepts(seq)) {
            record(seq);
            return Verdict::Accepted;
        }
        rejected_run_ = rejected_run_ > 0 && seq > last_rejected_ ? rejected_run_ + 1 : 1;
        last_rejected_ = seq;
        if (rejected_run_ < kResyncAfter)
            return Verdict::Rejected;
        record(seq);
        return Verdict::Resynced;
    }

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
        rejected_run_ = 0;
    }

  private:
    bool has_last_ = false;  // nothing accepted yet: any number starts the session
    std::uint32_t last_ = 0;
    std::uint32_t rejected_run_ = 0;  // rejected numbers in a row, each above the one before
    std::uint32_t last_rejected_ = 0;
};

}  // namespace tolvane::net
