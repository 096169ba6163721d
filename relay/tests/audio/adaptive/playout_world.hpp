#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "audio/adaptive/adaptive_render.hpp"

// A virtual-time world for the adaptive render: a sender of 5 ms datagrams
// on its own clock, a network that delays, reorders, loses and stalls them,
// the output thread that receives and renders (late now and then, if asked),
// and a device on its own clock. The stream's right channel is a ramp of the
// frame position, so every frame heard tells which frame of the stream it is.
namespace tolvane::audio::adaptive::testing {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kDatagramFrames = 240;
inline constexpr std::int64_t kDatagramNs = 5'000'000;
inline constexpr std::size_t kRampFrames = 1 << 15;

enum class Signal : std::uint8_t { Tone, Noise };

struct World {
    double target_ms = 10.0;
    std::optional<TunerConfig> tuner{};
    double seconds = 30.0;
    double sender_ppm = 0.0;
    double device_ppm = 0.0;
    double base_delay_ms = 1.0;
    double jitter_ms = 0.0;  // uniform extra delay
    double loss = 0.0;       // each datagram alone
    // Bursts: `burst_len` datagrams in a row lost every `burst_every_s`.
    int burst_len = 0;
    double burst_every_s = 10.0;
    // A network stall: datagrams sent in [at, at + ms) come together at its end.
    double stall_at_s = -1.0;
    double stall_ms = 0.0;
    // From this time on the path is this much longer.
    double longer_at_s = -1.0;
    double longer_ms = 0.0;
    // The sender sends nothing for a while (its numbers go on after).
    double pause_at_s = -1.0;
    double pause_s = 0.0;
    // The output thread wakes this late with this probability per wake-up.
    double wake_late_ms = 0.0;
    double wake_late_p = 0.0;
    Signal signal = Signal::Tone;
    unsigned seed = 1;
};

// What the device played.
struct Heard {
    std::vector<float> left;
    std::vector<float> right;
    std::vector<std::int64_t> at_ns;  // when each frame was heard
    std::vector<double> latency_ms;   // the render's published latency, every 100 ms
    std::vector<double> ratio_ppm;
    std::vector<double> target_ms;
    std::uint64_t device_dry = 0;  // times the device ran dry while playing
    std::shared_ptr<PlayoutStats> stats = std::make_shared<PlayoutStats>();
};

inline float tone_at(std::int64_t pos) {
    return static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(pos) / kRate));
}

inline float ramp_at(std::int64_t pos) {
    return static_cast<float>(static_cast<double>(pos % kRampFrames) / kRampFrames * 0.9);
}

struct Frame {
    std::int16_t left;
    std::int16_t right;
};

struct Datagram {
    std::int64_t arrive_ns;
    std::uint32_t seq;
    std::vector<Frame> frames;
    std::size_t size() const { return frames.size(); }
    const Frame& operator[](std::size_t i) const { return frames[i]; }
};

inline std::vector<Datagram> send(const World& w) {
    std::mt19937 rng(w.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.2);
    const double period_ns = kDatagramNs / (1.0 + w.sender_ppm * 1e-6);
    const auto count = static_cast<std::size_t>(w.seconds * 1e9 / period_ns);
    const auto burst_every = static_cast<std::size_t>(w.burst_every_s * 1e9 / period_ns);
    std::vector<Datagram> out;
    for (std::size_t k = 0; k < count; ++k) {
        const double sent = static_cast<double>(k) * period_ns;
        double arrive = sent + (w.base_delay_ms + w.jitter_ms * unit(rng)) * 1e6;
        const double stall_from = w.stall_at_s * 1e9;
        const double stall_to = stall_from + w.stall_ms * 1e6;
        if (sent >= stall_from && sent < stall_to)
            arrive = std::max(arrive, stall_to + w.base_delay_ms * 1e6);
        const bool burst = w.burst_len > 0 && k > burst_every &&
                           k % burst_every < static_cast<std::size_t>(w.burst_len);
        if (w.longer_at_s >= 0 && sent >= w.longer_at_s * 1e9)
            arrive += w.longer_ms * 1e6;
        const bool paused = w.pause_at_s >= 0 && sent >= w.pause_at_s * 1e9 &&
                            sent < (w.pause_at_s + w.pause_s) * 1e9;
        Datagram d{static_cast<std::int64_t>(arrive), static_cast<std::uint32_t>(k), {}};
        if (burst || paused || unit(rng) < w.loss)
            continue;
        for (std::size_t i = 0; i < kDatagramFrames; ++i) {
            const auto pos = static_cast<std::int64_t>(k * kDatagramFrames + i);
            const double left =
                w.signal == Signal::Tone ? tone_at(pos) : std::clamp(noise(rng), -0.9, 0.9);
            d.frames.push_back({static_cast<std::int16_t>(std::lround(left * 32767)),
                                static_cast<std::int16_t>(std::lround(ramp_at(pos) * 32767))});
        }
        out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(), [](const Datagram& a, const Datagram& b) {
        return a.arrive_ns < b.arrive_ns;
    });
    return out;
}

inline Heard play(const World& w) {
    Heard h;
    AdaptiveConfig config{kRate, kRate, 2, w.target_ms, w.tuner, nullptr};
    auto render = AdaptiveRender::create(config, h.stats);
    if (!render)
        return h;
    const std::vector<Datagram> datagrams = send(w);
    std::mt19937 rng(w.seed + 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double device_rate = kRate * (1.0 + w.device_ppm * 1e-6);
    constexpr std::size_t kDeviceBuffer = 8192;
    std::vector<float> out(2 * kDeviceBuffer);
    const auto end_ns = static_cast<std::int64_t>(w.seconds * 1e9);
    std::int64_t now = 0;
    std::int64_t next_sample = 0;
    double queued = 0.0;
    std::size_t next = 0;
    bool playing = false;
    while (now < end_ns) {
        while (next < datagrams.size() && datagrams[next].arrive_ns <= now) {
            render->take(datagrams[next], datagrams[next].seq, now);
            ++next;
        }
        const auto room = static_cast<std::size_t>(kDeviceBuffer - std::ceil(queued));
        const std::size_t n =
            render->render(std::span<float>(out.data(), 2 * room), std::llround(queued), now);
        for (std::size_t i = 0; i < n; ++i) {
            h.left.push_back(out[2 * i]);
            h.right.push_back(out[2 * i + 1]);
            h.at_ns.push_back(now + static_cast<std::int64_t>((queued + static_cast<double>(i)) *
                                                              1e9 / device_rate));
        }
        queued += static_cast<double>(n);
        playing = playing || !render->idle();
        if (now >= next_sample) {
            h.latency_ms.push_back(h.stats->queued_ms.load());
            h.ratio_ppm.push_back(h.stats->ratio_ppm.load());
            h.target_ms.push_back(h.stats->target_ms.load());
            next_sample += 100'000'000;
        }
        // Asleep until the next datagram or the low water.
        const double low_water = static_cast<double>(render->low_water_frames());
        std::int64_t wake =
            now + std::max<std::int64_t>(
                      static_cast<std::int64_t>((queued - low_water) * 1e9 / device_rate), 500'000);
        if (next < datagrams.size())
            wake = std::min(wake, std::max(datagrams[next].arrive_ns, now + 1));
        if (w.wake_late_p > 0 && unit(rng) < w.wake_late_p)
            wake += static_cast<std::int64_t>(w.wake_late_ms * 1e6);
        queued -= static_cast<double>(wake - now) * device_rate / 1e9;
        if (queued < 0) {
            if (playing)
                ++h.device_dry;
            queued = 0;
        }
        now = wake;
    }
    return h;
}

// The stream position each heard frame carries (its ramp), less the frames
// the device has played since the start: constant while the stream plays
// in time, it moves by what a drop, an insertion or a re-alignment moved.
// Averaged over `frames` frames heard from `at_ns` on.
inline double offset_at(const Heard& h, std::int64_t at_ns, std::size_t frames = 480) {
    const auto first = static_cast<std::size_t>(
        std::lower_bound(h.at_ns.begin(), h.at_ns.end(), at_ns) - h.at_ns.begin());
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = first; i < std::min(first + frames, h.right.size()); ++i) {
        const double pos = h.right[i] / 0.9 * kRampFrames;
        // Away from the ramp's wrap, where the resampler smears it.
        if (pos < 64 || pos > kRampFrames - 64)
            continue;
        const double heard = static_cast<double>(h.at_ns[i]) * kRate / 1e9;
        double off = std::fmod(heard - pos, static_cast<double>(kRampFrames));
        sum += off < 0 ? off + kRampFrames : off;
        ++n;
    }
    return n ? sum / static_cast<double>(n) : -1.0;
}

// The longest run of silent frames heard after `from_ns`.
inline std::size_t longest_silence(const Heard& h, std::int64_t from_ns) {
    std::size_t run = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < h.left.size(); ++i) {
        if (h.at_ns[i] < from_ns)
            continue;
        run = std::abs(h.left[i]) < 1e-6f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Values of a series from `from` on (a fraction of its length).
inline std::vector<double> tail(const std::vector<double>& v, double from) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from * static_cast<double>(v.size())), v.end()};
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

inline double largest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

inline double smallest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

}  // namespace tolvane::audio::adaptive::testing
