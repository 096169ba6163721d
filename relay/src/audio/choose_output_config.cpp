/*
 * Settles the rate, channel count and sample format to open a device with, from one query of its
 * ranges and, as a last resort, the device's own default. An exact match in float is tried first,
 * then one in s16, then the first s16 range whatever its channel count. The result always asks for
 * the default buffer, and its last field tells the caller whether to render s16.
 */
#include "audio/choose_output_config.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tolvane::audio {

namespace {

using alsa::SupportedConfigRange;

// The result points into `ranges`, so it lives no longer than that vector; both rate bounds are
// inclusive.
const SupportedConfigRange* find_exact(const std::vector<SupportedConfigRange>& ranges,
                                       std::uint32_t rate, std::uint16_t channels,
                                       SampleFormat format) {
    auto it = std::find_if(ranges.begin(), ranges.end(), [&](const SupportedConfigRange& r) {
        return r.channels == channels && r.min_sample_rate <= rate && rate <= r.max_sample_rate &&
               r.sample_format == format;
    });
    return it == ranges.end() ? nullptr : &*it;
}

}  // namespace

Result<OutputConfig> choose_output_config(const alsa::OutputDevice& device,
                                          std::uint32_t sample_rate, std::uint16_t channels) {
    auto ranges = device.supported_output_configs();
    if (!ranges)
        return fail(std::move(ranges).error().context("querying supported output configs"));

    if (find_exact(*ranges, sample_rate, channels, SampleFormat::F32))
        return OutputConfig{sample_rate, channels, BufferRequest{}, false};

    if (find_exact(*ranges, sample_rate, channels, SampleFormat::I16)) {
        log::info(log::kAudio, "device supports S16 only — will convert from f32");
        return OutputConfig{sample_rate, channels, BufferRequest{}, true};
    }

    // Only the format is compared here, so the channel count may change too: a stereo request can
    // end up with a mono s16 range.
    auto s16 = std::find_if(ranges->begin(), ranges->end(), [](const SupportedConfigRange& r) {
        return r.sample_format == SampleFormat::I16;
    });
    if (s16 != ranges->end()) {
        // A request for 96000 Hz against a range of 44100 to 48000 gives 48000. The inner max
        // keeps the upper bound from falling below the lower one, for which std::clamp is
        // undefined.
        const std::uint32_t rate = std::clamp(sample_rate, s16->min_sample_rate,
                                              std::max(s16->min_sample_rate, s16->max_sample_rate));
        log::warn(log::kAudio, "requested {}Hz/{}ch not supported — using {}Hz/{}ch/S16",
                  sample_rate, channels, rate, s16->channels);
        return OutputConfig{rate, s16->channels, BufferRequest{}, true};
    }

    auto def = device.default_output_config();
    if (!def)
        return fail(std::move(def).error().context("no default output config"));
    const bool use_s16 = def->sample_format == SampleFormat::I16;
    log::warn(log::kAudio,
              "requested {}Hz/{}ch/f32 not supported — using device default {}Hz/{}ch/{}",
              sample_rate, channels, def->sample_rate, def->channels, use_s16 ? "S16" : "f32");
    return OutputConfig{def->sample_rate, def->channels, BufferRequest{}, use_s16};
}

}  // namespace tolvane::audio
