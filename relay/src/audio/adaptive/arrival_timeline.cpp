/*
 * Measures each arrival's lateness against an early edge that earlier datagrams pull back.
 */
#include "audio/adaptive/arrival_timeline.hpp"

#include <algorithm>

namespace tolvane::audio::adaptive {

double ArrivalTimeline::arrive(std::int64_t pos, std::int64_t now_ns) {
    if (!anchored_) {
        anchored_ = true;
        base_pos_ = pos;
        base_ns_ = now_ns;
        last_ns_ = now_ns;
        edge_ = 0.0;
        return 0.0;
    }
    const double offset = static_cast<double>(now_ns - base_ns_) -
                          static_cast<double>(pos - base_pos_) * ns_per_frame_;
    // After one second the edge moves 1 ms later, so an offset of 3 ms returns 2 ms; backward time
    // adds nothing.
    edge_ += kLeakNsPerS * static_cast<double>(std::max<std::int64_t>(now_ns - last_ns_, 0)) / 1e9;
    last_ns_ = now_ns;
    edge_ = std::min(edge_, offset);
    return offset - edge_;
}

}  // namespace tolvane::audio::adaptive
