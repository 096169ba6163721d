#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "stats/reading.hpp"

namespace tolvane::stats {

// One figure of a reading: a count, or a measure.
using Value = std::variant<std::uint64_t, double>;

// Where a field sits in each form.
enum class Section : std::uint8_t {
    // Grows over the session: in JSON "total" and "per_second"; the text
    // line is the "[stat]" (or "[mc-stat]") one.
    Counters,
    // What the queue holds now: in JSON "queue"; no text.
    Queue,
    // How adaptive mode holds the latency: in JSON "latency"; the text line
    // is "[latency]".
    Latency,
};

enum class MetricType : std::uint8_t { Counter, Gauge };

// The way of playing a field belongs to; in the other it is left out.
enum class Mode : std::uint8_t { Both, Default, Adaptive };

// The way of playing a reading comes from.
inline Mode mode_of(const Reading& r) {
    return r.adaptive ? Mode::Adaptive : Mode::Default;
}

// One field as the JSON object, the Prometheus file and the text lines show
// it. Adding a figure to the statistics is adding its row to fields().
struct Field {
    Section section;
    Mode mode = Mode::Both;
    std::string_view json;                // key in the section's JSON object
    std::string_view json_format = "{}";  // of the value there
    std::string_view metric;              // Prometheus name, units in it
    MetricType type;
    std::string_view help;
    bool metric_in_seconds = false;  // the value is in milliseconds, the metric in seconds
    // The item in the section's text line ("drops={}"); empty: not there.
    std::string_view text = {};
    bool text_growth = false;  // the text shows the growth since the previous line, not the total
    Value (*value)(const Reading&);
};

// Every field, in the order each form lists them.
std::span<const Field> fields();

// Whether `field` is shown for a reading of `mode`.
inline bool shown(const Field& field, Mode mode) {
    return field.mode == Mode::Both || field.mode == mode;
}

}  // namespace tolvane::stats
