// Variable-ratio resamplers from Debian side by side, as the adaptive mode
// would run them: 48 kHz stereo in device periods of 240 frames, the ratio set
// again before every period, output at 1.0002 times the input rate.
//
// Per benchmark, one iteration is one second of audio, so the CPU column is
// the CPU time per second of audio. The err_dB counter is the level of the
// error on a 1 kHz sine against the ideal resampled sine (computed, not
// resampled), relative to the sine, after the resampler's delay is taken out
// by fitting the phase; the amplitude is not fitted, so gain errors count
// (gain_dB shows them apart). out_ppm is how much faster than the input the
// output came, over the second second: 200 when the ratio is honoured.

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <zita-resampler/vresampler.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kPeriod = 240;  // frames in per call
constexpr double kRatio = 1.0002;     // output frames per input frame
constexpr double kToneHz = 1000.0;
constexpr double kAmplitude = 0.5;

// One library behind the calls the benchmark needs. process() takes all of
// `in` (the output has room for it) and returns the frames it wrote.
class Resampler {
  public:
    virtual ~Resampler() = default;
    virtual void set_ratio(double out_per_in) = 0;
    virtual std::size_t process(const float* in, std::size_t frames, float* out,
                                std::size_t room) = 0;
};

class Zita final : public Resampler {
  public:
    explicit Zita(unsigned hlen) {
        if (vr_.setup(1.0, kChannels, hlen) != 0)
            throw std::runtime_error("VResampler setup");
    }
    void set_ratio(double out_per_in) override { vr_.set_rratio(out_per_in); }
    std::size_t process(const float* in, std::size_t frames, float* out,
                        std::size_t room) override {
        vr_.inp_count = static_cast<unsigned>(frames);
        vr_.inp_data = const_cast<float*>(in);  // read only, despite the type
        vr_.out_count = static_cast<unsigned>(room);
        vr_.out_data = out;
        vr_.process();
        return room - vr_.out_count;
    }

  private:
    VResampler vr_;
};

class Speex final : public Resampler {
  public:
    explicit Speex(int quality) {
        int err = 0;
        st_ = speex_resampler_init_frac(kChannels, kDen, kDen, 48000, 48000, quality, &err);
        if (st_ == nullptr)
            throw std::runtime_error("speex init");
        speex_resampler_skip_zeros(st_);
    }
    ~Speex() override { speex_resampler_destroy(st_); }
    // Its ratio is a fraction in/out; a denominator of 10^6 gives 1 ppm steps.
    void set_ratio(double out_per_in) override {
        const auto num = static_cast<spx_uint32_t>(std::lround(kDen / out_per_in));
        speex_resampler_set_rate_frac(st_, num, kDen, 48000, 48000);
    }
    std::size_t process(const float* in, std::size_t frames, float* out,
                        std::size_t room) override {
        auto in_len = static_cast<spx_uint32_t>(frames);
        auto out_len = static_cast<spx_uint32_t>(room);
        speex_resampler_process_interleaved_float(st_, in, &in_len, out, &out_len);
        return out_len;
    }

  private:
    static constexpr spx_uint32_t kDen = 1'000'000;
    SpeexResamplerState* st_ = nullptr;
};

class SampleRate final : public Resampler {
  public:
    explicit SampleRate(int converter) {
        int err = 0;
        st_ = src_new(converter, kChannels, &err);
        if (st_ == nullptr)
            throw std::runtime_error("src_new");
    }
    ~SampleRate() override { src_delete(st_); }
    void set_ratio(double out_per_in) override { ratio_ = out_per_in; }
    std::size_t process(const float* in, std::size_t frames, float* out,
                        std::size_t room) override {
        SRC_DATA d{};
        d.data_in = in;
        d.data_out = out;
        d.input_frames = static_cast<long>(frames);
        d.output_frames = static_cast<long>(room);
        d.src_ratio = ratio_;
        src_process(st_, &d);
        return static_cast<std::size_t>(d.output_frames_gen);
    }

  private:
    SRC_STATE* st_ = nullptr;
    double ratio_ = 1.0;
};

class Soxr final : public Resampler {
  public:
    Soxr() {
        soxr_error_t err = nullptr;
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        // In variable-rate mode the two rates give the largest in/out ratio.
        st_ = soxr_create(2.0, 1.0, kChannels, &err, &io, &q, nullptr);
        if (err != nullptr)
            throw std::runtime_error(err);
        soxr_set_io_ratio(st_, 1.0, 0);
    }
    ~Soxr() override { soxr_delete(st_); }
    void set_ratio(double out_per_in) override {
        soxr_set_io_ratio(st_, 1.0 / out_per_in, kPeriod);
    }
    std::size_t process(const float* in, std::size_t frames, float* out,
                        std::size_t room) override {
        std::size_t done = 0;
        soxr_process(st_, in, frames, nullptr, out, room, &done);
        return done;
    }

  private:
    soxr_t st_ = nullptr;
};

struct Candidate {
    const char* name;
    std::unique_ptr<Resampler> (*make)();
};

// Input: the tone on the left, the same tone a quarter period later on the
// right, so a channel mix-up shows as error too.
std::vector<float> make_input(std::size_t frames) {
    std::vector<float> in(frames * kChannels);
    const double w = 2.0 * std::numbers::pi * kToneHz / kRate;
    for (std::size_t n = 0; n < frames; ++n) {
        in[2 * n] = static_cast<float>(kAmplitude * std::sin(w * static_cast<double>(n)));
        in[2 * n + 1] = static_cast<float>(kAmplitude * std::cos(w * static_cast<double>(n)));
    }
    return in;
}

struct Run {
    std::vector<float> out;
    double out_per_in;  // output frames per input frame over the second half
};

// Runs `in` through `r` period by period.
Run run(Resampler& r, const std::vector<float>& in) {
    const std::size_t frames = in.size() / kChannels;
    std::vector<float> out(
        static_cast<std::size_t>(static_cast<double>(frames) * kRatio * 1.01 + 4 * kPeriod) *
        kChannels);
    std::size_t produced = 0;
    std::size_t produced_at_half = 0;
    std::size_t half = 0;
    for (std::size_t at = 0; at + kPeriod <= frames; at += kPeriod) {
        if (half == 0 && at >= frames / 2) {
            half = at;
            produced_at_half = produced;
        }
        r.set_ratio(kRatio);
        produced += r.process(&in[at * kChannels], kPeriod, &out[produced * kChannels],
                              out.size() / kChannels - produced);
    }
    out.resize(produced * kChannels);
    const double in_second_half = static_cast<double>(frames / kPeriod * kPeriod - half);
    return {std::move(out), static_cast<double>(produced - produced_at_half) / in_second_half};
}

struct Accuracy {
    double error_db;  // error against the ideal sine, relative to the sine
    double gain_db;   // level of the best-fitting sine against the input's
};

// Error of `out` against the ideal output: the input tone at the output rate,
// its phase fitted by least squares over the second half (well past the
// start-up; the fit takes out the resampler's delay), its amplitude the
// input's, so that a gain error counts as error too.
Accuracy accuracy(const std::vector<float>& out) {
    const double w = 2.0 * std::numbers::pi * kToneHz / (kRate * kRatio);
    const std::size_t first = out.size() / kChannels / 2;
    const std::size_t last = out.size() / kChannels - 480;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t m = first; m < last; ++m) {
        const double s = std::sin(w * static_cast<double>(m));
        const double c = std::cos(w * static_cast<double>(m));
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += out[2 * m] * s;
        yc += out[2 * m] * c;
    }
    // Left is a·sin + b·cos; solve the 2×2 normal equations for the phase.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    const double phase = std::atan2(b, a);
    double err = 0, ref = 0;
    for (std::size_t m = first; m < last; ++m) {
        const double t = w * static_cast<double>(m) + phase;
        const double left = kAmplitude * std::sin(t);
        const double right = kAmplitude * std::cos(t);
        err += (out[2 * m] - left) * (out[2 * m] - left) +
               (out[2 * m + 1] - right) * (out[2 * m + 1] - right);
        ref += left * left + right * right;
    }
    return {10.0 * std::log10(err / ref), 20.0 * std::log10(std::hypot(a, b) / kAmplitude)};
}

void BM_resample(benchmark::State& state, const Candidate& c) {
    // The error, measured once on 2 s of a fresh resampler, outside the timing.
    auto probe = c.make();
    const Run measured = run(*probe, make_input(2 * static_cast<std::size_t>(kRate)));
    const Accuracy acc = accuracy(measured.out);

    const std::vector<float> second = make_input(static_cast<std::size_t>(kRate));
    auto r = c.make();
    std::vector<float> out((second.size() / kChannels + kPeriod) * 2 * kChannels);
    for (auto _ : state) {
        std::size_t produced = 0;
        for (std::size_t at = 0; at < second.size() / kChannels; at += kPeriod) {
            r->set_ratio(kRatio);
            produced += r->process(&second[at * kChannels], kPeriod, &out[produced * kChannels],
                                   out.size() / kChannels - produced);
            if (produced > out.size() / kChannels / 2)
                produced = 0;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["err_dB"] = acc.error_db;
    state.counters["gain_dB"] = acc.gain_db;
    state.counters["out_ppm"] = (measured.out_per_in - 1.0) * 1e6;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRate));
}

const Candidate kCandidates[] = {
    {"zita_vresampler/hlen16", [] { return std::unique_ptr<Resampler>(new Zita(16)); }},
    {"zita_vresampler/hlen32", [] { return std::unique_ptr<Resampler>(new Zita(32)); }},
    {"zita_vresampler/hlen48", [] { return std::unique_ptr<Resampler>(new Zita(48)); }},
    {"speexdsp/q3", [] { return std::unique_ptr<Resampler>(new Speex(3)); }},
    {"speexdsp/q5", [] { return std::unique_ptr<Resampler>(new Speex(5)); }},
    {"speexdsp/q10", [] { return std::unique_ptr<Resampler>(new Speex(10)); }},
    {"samplerate/sinc_fastest",
     [] { return std::unique_ptr<Resampler>(new SampleRate(SRC_SINC_FASTEST)); }},
    {"samplerate/sinc_medium",
     [] { return std::unique_ptr<Resampler>(new SampleRate(SRC_SINC_MEDIUM_QUALITY)); }},
    {"samplerate/sinc_best",
     [] { return std::unique_ptr<Resampler>(new SampleRate(SRC_SINC_BEST_QUALITY)); }},
    {"soxr/hq_vr", [] { return std::unique_ptr<Resampler>(new Soxr()); }},
};

const bool kRegistered = [] {
    for (const Candidate& c : kCandidates)
        benchmark::RegisterBenchmark(c.name, BM_resample, c)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
