#pragma once

#include <string>
#include <string_view>

#include "stats/reading.hpp"

namespace tolvane::stats {

// The three forms of a reading, each listing the fields of stats/fields.hpp.

// One JSON object (no newline): "monotonic_s" (CLOCK_MONOTONIC seconds) and
// "interval_s" (since the previous object), "total" with every counter so
// far, "per_second" with what each grew in the interval, and "queue" with
// the fill in frames and milliseconds and the sample rate; in adaptive mode
// also "latency".
std::string format_json(const Reading& now, const Reading& before, double monotonic_s,
                        double interval_s);

// The Prometheus text format of `now`: tolvane_relay_* counters (_total) and
// gauges, with units in the names.
std::string format_prometheus(const Reading& now);

// The text line "{prefix} 50 pps  drops=3  ring_full_samples=0" (packets
// since `before`, the others in total), and in adaptive mode a second one,
// "[latency] target=10.0ms queued=10.3ms ratio=+183ppm underruns=0 dropped=0
// concealed=0". No newline at the end.
std::string format_text(std::string_view prefix, const Reading& now, const Reading& before);

}  // namespace tolvane::stats
