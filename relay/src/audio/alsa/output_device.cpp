/*
 * Lists ALSA playback devices and finds what each can play by opening its PCM and narrowing the
 * hardware parameter space. Name hints become devices, a probe keeps those with at least one
 * usable configuration, and the same probe feeds the choice of a default one. Each probe opens the
 * PCM anew and nothing is cached here, so answers can change between calls. Failures travel up as
 * errors, except in the yes/no checks, which turn them into false.
 */
#include "audio/alsa/output_device.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "audio/alsa/alsa_error.hpp"
#include "audio/alsa/default_output_config.hpp"
#include "audio/alsa/pcm_handle.hpp"
#include "core/log.hpp"

namespace tolvane::audio::alsa {

namespace {

// Every multi-byte format is little-endian whatever the host, and I24 is the packed form of three
// bytes per sample, not the one held in four.
snd_pcm_format_t to_alsa(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return SND_PCM_FORMAT_FLOAT_LE;
        case SampleFormat::I16:
            return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::U16:
            return SND_PCM_FORMAT_U16_LE;
        case SampleFormat::I32:
            return SND_PCM_FORMAT_S32_LE;
        case SampleFormat::I24:
            return SND_PCM_FORMAT_S24_3LE;
        case SampleFormat::U8:
            return SND_PCM_FORMAT_U8;
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

// On 64-bit Linux snd_pcm_uframes_t has 64 bits, and a plain cast would wrap: 4294967296 gives
// 4294967295 here, not 0.
std::uint32_t clamp_u32(snd_pcm_uframes_t v) {
    return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(v, UINT32_MAX));
}

// Tries each channel count with each probed format and records the rates that pair allows. An
// empty list is a success, as when the device lacks interleaved access, so callers must check for
// it apart from errors.
Result<std::vector<SupportedConfigRange>> query_ranges(snd_pcm_t* pcm) {
    auto any = make_hw_params();
    if (!any)
        return fail(std::move(any).error());
    if (int err = snd_pcm_hw_params_any(pcm, any->get()); err < 0)
        return fail(alsa_error("snd_pcm_hw_params_any", err));
    std::vector<SupportedConfigRange> ranges;
    if (snd_pcm_hw_params_test_access(pcm, any->get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return ranges;
    snd_pcm_hw_params_set_access(pcm, any->get(), SND_PCM_ACCESS_RW_INTERLEAVED);

    unsigned ch_min = 0, ch_max = 0;
    snd_pcm_hw_params_get_channels_min(any->get(), &ch_min);
    snd_pcm_hw_params_get_channels_max(any->get(), &ch_max);
    // A minimum of 0 is raised to 1, and the cap bounds the number of trials when a device reports
    // a huge maximum.
    ch_min = std::max(ch_min, 1u);
    ch_max = std::min(ch_max, kMaxProbedChannels);

    auto trial = make_hw_params();
    if (!trial)
        return fail(std::move(trial).error());
    for (unsigned ch = ch_min; ch <= ch_max; ++ch) {
        for (SampleFormat f : kProbedFormats) {
            // Setting a parameter narrows the space for good, so each trial starts from a fresh
            // copy; otherwise the second format would be tested in a space already fixed to the
            // first.
            snd_pcm_hw_params_copy(trial->get(), any->get());
            if (snd_pcm_hw_params_set_format(pcm, trial->get(), to_alsa(f)) < 0 ||
                snd_pcm_hw_params_set_channels(pcm, trial->get(), ch) < 0)
                continue;
            unsigned rate_min = 0, rate_max = 0;
            int dir = 0;
            if (snd_pcm_hw_params_get_rate_min(trial->get(), &rate_min, &dir) < 0 ||
                snd_pcm_hw_params_get_rate_max(trial->get(), &rate_max, &dir) < 0)
                continue;
            SupportedConfigRange r{static_cast<std::uint16_t>(ch), rate_min, rate_max, f,
                                   std::nullopt};
            // A range whose buffer limits cannot be read is still kept, with buffer_size left
            // empty.
            snd_pcm_uframes_t buf_min = 0, buf_max = 0;
            if (snd_pcm_hw_params_get_buffer_size_min(trial->get(), &buf_min) == 0 &&
                snd_pcm_hw_params_get_buffer_size_max(trial->get(), &buf_max) == 0)
                r.buffer_size = BufferSizeRange{clamp_u32(buf_min), clamp_u32(buf_max)};
            ranges.push_back(r);
        }
    }
    return ranges;
}

struct HintsFree {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

// A hint field, or empty when absent.
std::string hint_field(const void* hint, const char* id) {
    // ALSA hands over a malloc'd string that the caller must free.
    std::unique_ptr<char, decltype(&std::free)> v(snd_device_name_get_hint(hint, id), &std::free);
    return v ? std::string(v.get()) : std::string();
}

// Hint descriptions put the card and the device on separate lines.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

Result<std::vector<SupportedConfigRange>> OutputDevice::supported_output_configs() const {
    auto pcm = open_playback(name_);
    if (!pcm)
        return fail(std::move(pcm).error());
    auto ranges = query_ranges(pcm->get());
    if (!ranges)
        return fail(std::move(ranges).error().context(
            fmt::format("reading the hardware parameters of '{}'", name_)));
    return ranges;
}

Result<SupportedConfig> OutputDevice::default_output_config() const {
    auto ranges = supported_output_configs();
    if (!ranges)
        return fail(std::move(ranges).error());
    // An empty list got past the check above as a success; here it becomes an error.
    auto best = pick_default_config(*ranges);
    if (!best)
        return fail(fmt::format("'{}' reports no supported output configuration", name_));
    return *best;
}

OutputDevice default_output_device() {
    return OutputDevice("default");
}

Result<std::vector<OutputDevice>> device_hints() {
    install_error_handler();
    void** raw = nullptr;
    // Card -1 asks for the hints of all cards.
    if (int err = snd_device_name_hint(-1, "pcm", &raw); err < 0)
        return fail(alsa_error("snd_device_name_hint", err).context("enumerating ALSA devices"));
    std::unique_ptr<void*, HintsFree> hints(raw);

    std::vector<OutputDevice> devices;
    // A null pointer ends the hint array.
    for (void** h = hints.get(); *h; ++h) {
        std::string name = hint_field(*h, "NAME");
        // The "null" PCM discards what is played, so it is not offered.
        if (name.empty() || name == "null")
            continue;
        devices.emplace_back(std::move(name), one_line(hint_field(*h, "DESC")));
    }
    return devices;
}

bool is_output_device(const OutputDevice& device) {
    // A device that does not open for playback offers no output
    // configuration, so whether it opens for capture does not matter.
    auto ranges = device.supported_output_configs();
    if (!ranges) {
        log::debug(log::kAlsaLayer, "skipping {}: {}", device.name(), ranges.error().joined());
        return false;
    }
    if (ranges->empty()) {
        log::debug(log::kAlsaLayer, "skipping {}: no supported output configuration",
                   device.name());
        return false;
    }
    return true;
}

Result<std::vector<OutputDevice>> output_devices() {
    auto hints = device_hints();
    if (!hints)
        return fail(std::move(hints).error());
    // Opens every hinted device in turn; one that fails to open, perhaps because it is busy, is
    // dropped without failing the listing.
    std::erase_if(*hints, [](const OutputDevice& d) { return !is_output_device(d); });
    return hints;
}

Status opens_for_playback(const std::string& name) {
    auto pcm = open_playback(name);
    if (!pcm)
        return fail(std::move(pcm).error());
    return {};
}

// Looks the name up in ALSA's configuration without opening a device, so true does not mean it can
// play. A configuration that fails to load also gives false.
bool pcm_defined(const std::string& name) {
    install_error_handler();
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return false;
    snd_config_t* definition = nullptr;
    // A successful search yields an expanded copy owned by the caller, so it is deleted separately
    // from the reference held on the tree.
    const bool defined = snd_config_search_definition(top, "pcm", name.c_str(), &definition) >= 0;
    if (definition)
        snd_config_delete(definition);
    snd_config_unref(top);
    return defined;
}

}  // namespace tolvane::audio::alsa
