#pragma once

#include <cstdint>

namespace tolvane::audio::adaptive {

// The stream's own timeline, recovered from the datagrams that came: when
// each frame position should have arrived by the sender's clock. It is the
// early edge of the arrivals (arrival time less the position's time in the
// stream), so a late or missing datagram does not move it; it creeps later
// by kLeakNsPerS so that a sender whose clock runs slow, or a path that got
// longer, is followed. One thread.
class ArrivalTimeline {
  public:
    static constexpr double kLeakNsPerS = 1'000'000.0;

    explicit ArrivalTimeline(double rate) : ns_per_frame_(1e9 / rate) {}

    bool anchored() const { return anchored_; }
    // Forgets the edge; the next arrival sets it.
    void reset() { anchored_ = false; }

    // A datagram whose first frame is at `pos` came at `now_ns`. Returns how
    // late it came after the edge, in ns (0: on the edge).
    double arrive(std::int64_t pos, std::int64_t now_ns);

    // When position `pos` was due by the edge, in ns of the arrivals' clock.
    double due_ns(std::int64_t pos) const {
        return static_cast<double>(base_ns_) + edge_ +
               static_cast<double>(pos - base_pos_) * ns_per_frame_;
    }

  private:
    double ns_per_frame_;
    bool anchored_ = false;
    std::int64_t base_pos_ = 0;  // positions and times relative to the anchor
    std::int64_t base_ns_ = 0;
    std::int64_t last_ns_ = 0;
    double edge_ = 0.0;  // arrival less position time, relative to the anchor
};

}  // namespace tolvane::audio::adaptive
