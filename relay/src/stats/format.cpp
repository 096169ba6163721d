/*
 * Prints a reading as JSON, Prometheus text or text lines by walking the table from fields(). Each
 * form filters rows by section or mode, fetches the value through the row and renders it with the
 * row's format, so names and order come from the table. The functions keep no state; the caller
 * supplies the earlier reading.
 */
#include "stats/format.hpp"

#include <fmt/format.h>

#include "stats/fields.hpp"

namespace tolvane::stats {

namespace {

// Formats come from the table at run time, so one that does not suit the value, such as "{:.1f}"
// for a count, throws instead of failing to compile.
std::string render(std::string_view format, const Value& value) {
    return std::visit([format](auto v) { return fmt::format(fmt::runtime(format), v); }, value);
}

// Throws for a field holding a double, and wraps if the count went down.
std::uint64_t growth(const Field& f, const Reading& now, const Reading& before) {
    return std::get<std::uint64_t>(f.value(now)) - std::get<std::uint64_t>(f.value(before));
}

// The members of one JSON object: the section's fields, or with `before`
// what each grew since then.
std::string json_members(Section section, const Reading& now, const Reading* before = nullptr) {
    std::string out;
    for (const Field& f : fields()) {
        // The mode comes from `now` alone. `before` may lack the adaptive part, since only plain
        // counters are asked for growth.
        if (f.section != section || !shown(f, mode_of(now)))
            continue;
        const std::string value = before ? fmt::format("{}", growth(f, now, *before))
                                         : render(f.json_format, f.value(now));
        out += fmt::format("{}\"{}\":{}", out.empty() ? "" : ",", f.json, value);
    }
    return out;
}

std::string text_line(std::string_view prefix, std::string_view separator, Section section,
                      const Reading& now, const Reading& before) {
    std::string out(prefix);
    // One space follows the prefix; the caller's separator applies from the second item on.
    std::string_view sep = " ";
    for (const Field& f : fields()) {
        if (f.section != section || f.text.empty() || !shown(f, mode_of(now)))
            continue;
        out += sep;
        out +=
            f.text_growth ? render(f.text, growth(f, now, before)) : render(f.text, f.value(now));
        sep = separator;
    }
    return out;
}

}  // namespace

std::string format_json(const Reading& now, const Reading& before, double monotonic_s,
                        double interval_s) {
    // Empty in default mode, where every latency row is filtered out, so the key is then omitted
    // altogether.
    std::string latency = json_members(Section::Latency, now);
    if (!latency.empty())
        latency = fmt::format(",\"latency\":{{{}}}", latency);
    return fmt::format(
        "{{\"monotonic_s\":{:.3f},\"interval_s\":{:.3f},\"total\":{{{}}},\"per_second\":{{{}}},"
        "\"queue\":{{{}}}{}}}",
        monotonic_s, interval_s, json_members(Section::Counters, now),
        json_members(Section::Counters, now, &before), json_members(Section::Queue, now), latency);
}

std::string format_prometheus(const Reading& now) {
    std::string out;
    for (const Field& f : fields()) {
        if (!shown(f, mode_of(now)))
            continue;
        Value value = f.value(now);
        // Converted before rendering: 10.0 ms prints as 0.01.
        if (f.metric_in_seconds)
            value = std::get<double>(value) / 1000.0;
        out +=
            fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", f.metric, f.help,
                        f.type == MetricType::Counter ? "counter" : "gauge", render("{}", value));
    }
    return out;
}

std::string format_text(std::string_view prefix, const Reading& now, const Reading& before) {
    std::string out = text_line(prefix, "  ", Section::Counters, now, before);
    // Without this test default mode would print a bare "[latency]", since text_line returns its
    // prefix even when no field is shown.
    if (now.adaptive)
        out += '\n' + text_line("[latency]", " ", Section::Latency, now, before);
    return out;
}

}  // namespace tolvane::stats
