/*
 * Picks one playback configuration in a single pass, comparing ranges by a tuple key and turning
 * the winner into one concrete rate.
 */
#include "audio/alsa/default_output_config.hpp"

#include <tuple>

namespace tolvane::audio::alsa {

namespace {

constexpr std::uint32_t kPreferredRate = 44100;

bool has_preferred_rate(const SupportedConfigRange& r) {
    return r.min_sample_rate <= kPreferredRate && kPreferredRate <= r.max_sample_rate;
}

// Tuples compare field by field and true sorts above false, so an earlier field settles it: 2
// channels at 48000 Hz only beats 8 channels that include 44100 Hz.
auto rank(const SupportedConfigRange& r) {
    return std::make_tuple(
        r.channels == 2, r.channels == 1, r.channels, r.sample_format == SampleFormat::F32,
        r.sample_format == SampleFormat::I16, r.sample_format == SampleFormat::U16,
        has_preferred_rate(r), r.max_sample_rate);
}

}  // namespace

std::optional<SupportedConfig> pick_default_config(std::span<const SupportedConfigRange> ranges) {
    const SupportedConfigRange* best = nullptr;
    for (const auto& r : ranges)
        if (!best || rank(*best) <= rank(r))
            best = &r;
    if (!best)
        return std::nullopt;
    return SupportedConfig{best->channels,
                           has_preferred_rate(*best) ? kPreferredRate : best->max_sample_rate,
                           best->sample_format};
}

}  // namespace tolvane::audio::alsa
