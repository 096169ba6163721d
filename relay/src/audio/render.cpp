#include "audio/render.hpp"

namespace tolvane::audio {

namespace {

inline float to_sample(float v, float*) {
    return v;
}
inline std::int16_t to_sample(float v, std::int16_t*) {
    return to_s16(v);
}

// The receive workers publish stereo frames whole, so the ring's samples are
// taken in pairs: when the first of a pair is missing the second is not
// popped either. Popping it would take the left sample of a frame that
// arrived in between into a right-hand slot and swap the channels of every
// later frame.
template <class Sample>
void plain(RingConsumer& ring, std::span<Sample> out, SilenceCount& silence) {
    for (std::size_t i = 0; i < out.size(); i += 2) {
        const std::optional<float> first = ring.pop();
        silence.frame(first.has_value());
        out[i] = to_sample(first.value_or(0.0f), static_cast<Sample*>(nullptr));
        if (i + 1 < out.size()) {
            const float second = first ? ring.pop().value_or(0.0f) : 0.0f;
            out[i + 1] = to_sample(second, static_cast<Sample*>(nullptr));
        }
    }
}

template <class Sample>
std::size_t delayed(dsp::StereoDelayLine& line, const std::atomic<std::size_t>& delay,
                    RingConsumer& ring, std::span<Sample> out, std::uint16_t channels,
                    SilenceCount& silence) {
    line.set_delay(delay.load(std::memory_order_relaxed));
    if (channels == 0)
        return 0;
    std::size_t missing = 0;
    for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
        // As in plain(): no right pop after a missing left, or a frame that
        // arrives in between would be split across two frames.
        const std::optional<float> popped = ring.pop();
        missing += !popped;
        silence.frame(popped.has_value());
        float left = popped.value_or(0.0f);
        float right = popped ? ring.pop().value_or(0.0f) : 0.0f;
        line.process(left, right);
        out[i] = to_sample(left, static_cast<Sample*>(nullptr));
        if (channels > 1)
            out[i + 1] = to_sample(right, static_cast<Sample*>(nullptr));
    }
    return missing;
}

}  // namespace

void render_plain(RingConsumer& ring, std::span<float> out, std::uint16_t, SilenceCount& silence) {
    plain(ring, out, silence);
}
void render_plain(RingConsumer& ring, std::span<std::int16_t> out, std::uint16_t,
                  SilenceCount& silence) {
    plain(ring, out, silence);
}

std::size_t render_delayed(dsp::StereoDelayLine& line, const std::atomic<std::size_t>& delay,
                           RingConsumer& ring, std::span<float> out, std::uint16_t channels,
                           SilenceCount& silence) {
    return delayed(line, delay, ring, out, channels, silence);
}
std::size_t render_delayed(dsp::StereoDelayLine& line, const std::atomic<std::size_t>& delay,
                           RingConsumer& ring, std::span<std::int16_t> out, std::uint16_t channels,
                           SilenceCount& silence) {
    return delayed(line, delay, ring, out, channels, silence);
}

}  // namespace tolvane::audio
