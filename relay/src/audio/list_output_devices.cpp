/*
 * Prints the default device, the numbered list of output devices and a usage line to standard
 * output. The list comes from a single enumeration; with details on, each device is queried again
 * for its ranges, which are folded into one summary line. A device whose query fails gets a note
 * and the listing goes on, whereas a failed enumeration ends it with an error.
 */
#include "audio/list_output_devices.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/alsa/output_device.hpp"
#include "audio/device_hint.hpp"

namespace tolvane::audio {

namespace {

// "min" or "min–max" (en dash).
std::string span_text(std::uint32_t min, std::uint32_t max) {
    return min == max ? fmt::to_string(min) : fmt::format("{}\u2013{}", min, max);
}

void print_details(const alsa::OutputDevice& device) {
    if (!device.description().empty())
        fmt::print("      {}\n", device.description());
    auto ranges = device.supported_output_configs();
    // A failed query and an empty answer share this message, but only the failure has a reason to
    // append. Returning here also keeps the folding below from running on no ranges.
    if (!ranges || ranges->empty()) {
        fmt::print("      (cannot read what it accepts{})\n",
                   ranges ? "" : ": " + ranges.error().joined());
        return;
    }
    std::vector<std::string_view> formats;
    // Going through the probed formats rather than the ranges lists each format once, in a fixed
    // order, however many channel counts support it.
    for (SampleFormat f : kProbedFormats)
        if (std::any_of(ranges->begin(), ranges->end(),
                        [f](const auto& r) { return r.sample_format == f; }))
            formats.push_back(alsa_format_name(f));
    // Each minimum starts at its type's largest value and each maximum at 0, so the first range
    // replaces them all. Stereo at 44100 to 48000 and 8 channels at 48000 to 96000 fold into
    // 44100–96000 Hz and 2–8 channels, though neither range covers all of that.
    std::uint32_t rate_min = UINT32_MAX, rate_max = 0;
    std::uint16_t ch_min = UINT16_MAX, ch_max = 0;
    for (const auto& r : *ranges) {
        rate_min = std::min(rate_min, r.min_sample_rate);
        rate_max = std::max(rate_max, r.max_sample_rate);
        ch_min = std::min(ch_min, r.channels);
        ch_max = std::max(ch_max, r.channels);
    }
    fmt::print("      formats: {}; rates: {} Hz; channels: {}\n", fmt::join(formats, ", "),
               span_text(rate_min, rate_max), span_text(ch_min, ch_max));
}

}  // namespace

Status list_output_devices(bool details) {
    const alsa::OutputDevice def = alsa::default_output_device();
    fmt::print("Host: ALSA\n");
    fmt::print("Default output: {}\n\n", def.name());
    fmt::print("Available output devices:\n");
    // What is printed stays printed when the enumeration fails.
    std::fflush(stdout);
    auto devices = alsa::output_devices();
    if (!devices)
        return fail(std::move(devices).error());
    for (std::size_t i = 0; i < devices->size(); ++i) {
        const std::string& name = (*devices)[i].name();
        // The default is recognised by an exact match of names, so no line is marked when the
        // enumeration does not return that name.
        const std::string_view mark = name == def.name() ? " (default)" : "";
        if (auto hint = device_hint(name))
            fmt::print("  [{}] {}{} \u2014 {}\n", i, name, mark, *hint);
        else
            fmt::print("  [{}] {}{}\n", i, name, mark);
        if (details)
            print_details((*devices)[i]);
    }
    fmt::print("\nUsage: tolvane-relay connect --device <substring> ...\n");
    fmt::print("  e.g. --device headphones, --device usb, --device hdmi\n");
    std::fflush(stdout);
    return {};
}

}  // namespace tolvane::audio
