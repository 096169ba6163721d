/*
 * Supplies stereo 16-bit audio from a tone, a looping WAV clip or silence behind one render()
 * call. from_spec() and make_stream_source() check user input, load files and pass valid values to
 * the small factories, which do no checks themselves. The variant kind_ also holds the playing
 * position, so successive render() calls continue where the last one stopped.
 */
#include "sim/audio_source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "sim/sim_log.hpp"
#include "sim/wav_reader.hpp"

namespace tolvane::sim {

// Half the sample rate, divided as a double so an odd rate keeps its half: 44100 gives 22050 and
// 11025 gives 5512.5.
double max_tone_hz(std::uint32_t sample_rate) {
    return sample_rate / 2.0;
}

AudioSource AudioSource::tone(double frequency_hz, std::uint32_t sample_rate) {
    return AudioSource(ToneGenerator(frequency_hz, sample_rate),
                       fmt::format("tone {} Hz", frequency_hz));
}

AudioSource AudioSource::clip(std::shared_ptr<const PcmClip> clip, std::string label) {
    // The text is built before the clip pointer is moved away below. A clip of 551250 frames at
    // 44100 Hz shows as 12.50 s.
    auto description =
        fmt::format("WAV {} ({} ch, {} Hz, {:.2f} s)", label, clip->file_channels,
                    clip->sample_rate, static_cast<double>(clip->frames()) / clip->sample_rate);
    return AudioSource(ClipPlayer{std::move(clip)}, std::move(description));
}

AudioSource AudioSource::silence() {
    return AudioSource(Silence{}, "silence");
}

Result<AudioSource> AudioSource::from_spec(std::string_view spec, std::uint32_t sample_rate) {
    if (spec == "silence")
        return silence();
    if (spec.starts_with("tone:")) {
        auto text = spec.substr(5);
        double hz = 0;
        // from_chars() stops at the first character it cannot use, so "440Hz" parses as 440 and is
        // refused only by the check on `end`. Writing !(hz > 0) also refuses NaN, and infinity
        // fails the upper limit.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hz);
        if (ec != std::errc{} || end != text.data() + text.size() || !(hz > 0) ||
            hz >= max_tone_hz(sample_rate))
            return fail(
                fmt::format("invalid tone frequency \"{}\": expected a number of Hz "
                            "above 0 and below {}",
                            text, max_tone_hz(sample_rate)));
        return tone(hz, sample_rate);
    }
    if (spec.starts_with("wav:")) {
        std::string path(spec.substr(4));
        auto loaded = load_wav(path);
        if (!loaded)
            return fail(std::move(loaded.error()));
        if (loaded->truncated)
            log::warn(kSim, "WAV file {} is cut off; playing the {} frames it holds", path,
                      loaded->frames());
        // Samples are not resampled, so a 44100 Hz file sent at 48000 Hz plays about 8.8 percent
        // fast and correspondingly higher. make_stream_source() treats an explicit mismatch as an
        // error instead.
        if (loaded->sample_rate != sample_rate)
            log::warn(kSim, "WAV file {} is at {} Hz; it is sent as {} Hz audio", path,
                      loaded->sample_rate, sample_rate);
        return clip(std::make_shared<const PcmClip>(std::move(*loaded)), path);
    }
    return fail(
        fmt::format("invalid audio source \"{}\": expected tone:HZ, wav:FILE or silence", spec));
}

Result<StreamSource> make_stream_source(std::optional<double> tone_hz,
                                        const std::optional<std::string>& wav,
                                        std::optional<std::uint32_t> sample_rate) {
    constexpr std::uint32_t kDefaultRate = 48000;
    constexpr double kDefaultToneHz = 440.0;
    // A WAV file takes precedence, and tone_hz is then not looked at.
    if (wav) {
        auto clip = load_wav(*wav);
        if (!clip)
            return fail(std::move(clip.error()));
        if (sample_rate && *sample_rate != clip->sample_rate)
            return fail(fmt::format("--rate {} does not match the {} Hz of {}", *sample_rate,
                                    clip->sample_rate, *wav));
        if (clip->truncated)
            log::warn(kSim, "WAV file {} is cut off; playing the {} frames it holds", *wav,
                      clip->frames());
        // Read before the clip is moved from in the return statement.
        const std::uint32_t rate = clip->sample_rate;
        return StreamSource{
            AudioSource::clip(std::make_shared<const PcmClip>(std::move(*clip)), *wav), rate};
    }
    const std::uint32_t rate = sample_rate.value_or(kDefaultRate);
    const double hz = tone_hz.value_or(kDefaultToneHz);
    // The default tone goes through the same check as a given one. At 8000 Hz the tone must be
    // below 4000 Hz.
    if (!(hz > 0) || hz >= max_tone_hz(rate))
        return fail(fmt::format("tone of {} Hz: must be above 0 and below {} Hz at {} Hz", hz,
                                max_tone_hz(rate), rate));
    return StreamSource{AudioSource::tone(hz, rate), rate};
}

void AudioSource::render(std::span<std::int16_t> interleaved) {
    if (auto* t = std::get_if<ToneGenerator>(&kind_)) {
        t->render(interleaved);
    } else if (auto* c = std::get_if<ClipPlayer>(&kind_)) {
        const auto& samples = c->clip->samples;
        std::size_t done = 0;
        while (done < interleaved.size()) {
            // Each pass copies up to the end of the buffer or of the clip, whichever comes first.
            // With 6 samples in the clip, position 4 and room for 8, it copies 2, wraps to 0, then
            // copies 6 and wraps again.
            const std::size_t n = std::min(interleaved.size() - done, samples.size() - c->position);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(c->position), n,
                        interleaved.begin() + static_cast<std::ptrdiff_t>(done));
            done += n;
            c->position = (c->position + n) % samples.size();
        }
    } else {
        std::fill(interleaved.begin(), interleaved.end(), std::int16_t{0});
    }
}

}  // namespace tolvane::sim
