#include "audio/render.hpp"

#include <mutex>

namespace tolvane::audio {

namespace {

inline float to_sample(float v, float*) {
    return v;
}
inline std::int16_t to_sample(float v, std::int16_t*) {
    return to_s16(v);
}

template <class Sample>
void plain(RingConsumer& ring, std::span<Sample> out) {
    for (Sample& s : out)
        s = to_sample(ring.pop().value_or(0.0f), static_cast<Sample*>(nullptr));
}

template <class Sample>
void delayed(LockedDelayLine& line, RingConsumer& ring, std::span<Sample> out,
             std::uint16_t channels) {
    std::lock_guard lock(line.mutex);
    if (channels == 0)
        return;
    for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
        float left = ring.pop().value_or(0.0f);
        float right = ring.pop().value_or(0.0f);
        line.line.process(left, right);
        out[i] = to_sample(left, static_cast<Sample*>(nullptr));
        if (channels > 1)
            out[i + 1] = to_sample(right, static_cast<Sample*>(nullptr));
    }
}

}  // namespace

void render_plain(RingConsumer& ring, std::span<float> out, std::uint16_t) {
    plain(ring, out);
}
void render_plain(RingConsumer& ring, std::span<std::int16_t> out, std::uint16_t) {
    plain(ring, out);
}

void render_delayed(LockedDelayLine& line, RingConsumer& ring, std::span<float> out,
                    std::uint16_t channels) {
    delayed(line, ring, out, channels);
}
void render_delayed(LockedDelayLine& line, RingConsumer& ring, std::span<std::int16_t> out,
                    std::uint16_t channels) {
    delayed(line, ring, out, channels);
}

}  // namespace tolvane::audio
