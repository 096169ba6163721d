// Cost of the render callbacks per frame, beside a plain copy loop of the same
// buffers as the reference, in the same run. Only the callbacks are timed: the
// ring, of the default size, is filled outside the measured interval and then
// drained by as many back-to-back callbacks as it holds buffers, which keeps
// the clock's own cost small beside what is measured.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/render.hpp"
#include "audio/sample_ring.hpp"

namespace {

using namespace tolvane::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kChannels = 2;
// The ring of the default 10 ms jitter buffer at 48 kHz stereo.
constexpr std::size_t kRingSamples = 3840;

struct Fixture {
    Fixture() : ends(*create_ring(kRingSamples)), source(kRingSamples) {
        for (std::size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<float>(static_cast<int>(i % 65536) - 32768) / 32768.0f;
    }

    // Fills the ring as the receive worker does: a free-space check per
    // frame, then left and right.
    void refill() {
        RingProducer& p = ends.first;
        for (std::size_t i = 0; i + 1 < source.size(); i += 2) {
            if (p.free_slots() < 2)
                break;
            (void)p.push(source[i]);
            (void)p.push(source[i + 1]);
        }
    }

    std::pair<RingProducer, RingConsumer> ends;
    std::vector<float> source;
    tolvane::dsp::StereoDelayLine line{480};
    SilenceCount silence;
    const std::atomic<std::size_t> delay{480};
};

// Times the callbacks that drain one full ring, buffers of range(0) frames,
// and reports the time per frame. `render(out, call)` fills one buffer.
template <class Sample, class Render>
void run(benchmark::State& state, Render render) {
    Fixture f;
    const auto frames = static_cast<std::size_t>(state.range(0));
    const std::size_t calls = kRingSamples / (frames * kChannels);
    std::vector<Sample> out(frames * kChannels);
    double fastest = 1e9;
    for (auto _ : state) {
        f.refill();
        const auto start = Clock::now();
        for (std::size_t c = 0; c < calls; ++c) {
            render(f, std::span<Sample>(out), c);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const auto stop = Clock::now();
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        fastest = seconds < fastest ? seconds : fastest;
    }
    state.counters["time_per_frame"] = benchmark::Counter(
        static_cast<double>(frames * calls),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // The fastest drain, in ns per frame: on a busy machine the mean also
    // holds the time other processes had the core.
    state.counters["best_ns_per_frame"] = fastest * 1e9 / static_cast<double>(frames * calls);
}

// The reference: each buffer copied from the next stretch of a plain array.
void BM_copy_reference(benchmark::State& state) {
    run<float>(state, [](Fixture& f, std::span<float> out, std::size_t call) {
        const float* src = f.source.data() + call * out.size();
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = src[i];
    });
}

template <class Sample>
void BM_render_plain(benchmark::State& state) {
    run<Sample>(state, [](Fixture& f, std::span<Sample> out, std::size_t) {
        render_plain(f.ends.second, out, kChannels, f.silence);
    });
}

template <class Sample>
void BM_render_delayed(benchmark::State& state) {
    run<Sample>(state, [](Fixture& f, std::span<Sample> out, std::size_t) {
        render_delayed(f.line, f.delay, f.ends.second, out, kChannels, f.silence);
    });
}

// 120 frames: the period of the default 10 ms buffer at 48 kHz; 480: the
// whole buffer.
#define RENDER_BENCH(fn) BENCHMARK(fn)->Arg(120)->Arg(480)->UseManualTime()

RENDER_BENCH(BM_copy_reference);
RENDER_BENCH(BM_render_plain<float>);
RENDER_BENCH(BM_render_plain<std::int16_t>);
RENDER_BENCH(BM_render_delayed<float>);
RENDER_BENCH(BM_render_delayed<std::int16_t>);

}  // namespace

BENCHMARK_MAIN();
