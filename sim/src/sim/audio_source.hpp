#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "sim/pcm_clip.hpp"
#include "sim/tone_generator.hpp"

namespace tolvane::sim {

// What a stream sends: a tone, a looping clip, or silence.
class AudioSource {
  public:
    static AudioSource tone(double frequency_hz, std::uint32_t sample_rate);
    static AudioSource clip(std::shared_ptr<const PcmClip> clip, std::string label);
    static AudioSource silence();

    // Parses a source text: "tone:HZ", "wav:FILE" or "silence". A WAV file is
    // loaded here; its rate should be `sample_rate` (a warning says when not).
    static Result<AudioSource> from_spec(std::string_view spec, std::uint32_t sample_rate);

    // Fills interleaved stereo frames with the next audio of the source.
    void render(std::span<std::int16_t> interleaved);
    // "tone 440 Hz", "WAV song.wav (2 ch, 44100 Hz, 12.50 s)", "silence".
    const std::string& description() const { return description_; }

  private:
    struct ClipPlayer {
        std::shared_ptr<const PcmClip> clip;
        std::size_t position = 0;  // sample index into clip->samples
    };
    struct Silence {};

    AudioSource(std::variant<ToneGenerator, ClipPlayer, Silence> kind, std::string description)
        : kind_(std::move(kind)), description_(std::move(description)) {}

    std::variant<ToneGenerator, ClipPlayer, Silence> kind_;
    std::string description_;
};

// The highest tone a rate can carry without aliasing, exclusive.
double max_tone_hz(std::uint32_t sample_rate);

// The audio of a unicast stream and its rate, from --tone HZ or --wav FILE
// and --rate: a WAV file at its own rate (--rate, if given, must match it);
// otherwise a tone (default 440 Hz) at --rate (default 48000 Hz).
struct StreamSource {
    AudioSource source;
    std::uint32_t sample_rate;
};
Result<StreamSource> make_stream_source(std::optional<double> tone_hz,
                                        const std::optional<std::string>& wav,
                                        std::optional<std::uint32_t> sample_rate);

}  // namespace tolvane::sim
