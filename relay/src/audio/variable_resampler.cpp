#include "audio/variable_resampler.hpp"

#include <fmt/format.h>
#include <zita-resampler/vresampler.h>

#include <cmath>
#include <cstdint>
#include <new>

namespace tolvane::audio {

namespace {

// Half the filter length, in input frames. 32 keeps the error on a 1 kHz
// tone near -137 dB for about 2 ms of CPU per second of 48 kHz stereo (see
// bench/README.md); the filter then holds about 0.7 ms of audio at 48 kHz.
constexpr unsigned kHalfFilterLength = 32;

}  // namespace

Result<VariableResampler> VariableResampler::create(unsigned in_rate, unsigned out_rate,
                                                    std::size_t channels,
                                                    std::size_t max_pull_frames) {
    auto fail_with = [&](std::string cause) {
        return fail(Error(std::move(cause))
                        .context(fmt::format("cannot set up a resampler from {} Hz to {} Hz for "
                                             "{} channels",
                                             in_rate, out_rate, channels)));
    };
    if (in_rate == 0 || out_rate == 0)
        return fail_with("a rate of 0 Hz");
    if (channels == 0)
        return fail_with("no channels");
    if (max_pull_frames == 0)
        return fail_with("a pull size of 0 frames");
    const double nominal = static_cast<double>(out_rate) / in_rate;
    if (nominal < 1.0 / 16 || nominal > 16)
        return fail_with("the rates are more than a factor of 16 apart");
    if (max_pull_frames > SIZE_MAX / sizeof(float) / channels)
        return fail_with("the pull size exceeds the address space");
    try {
        auto vr = std::make_unique<VResampler>();
        if (vr->setup(nominal, static_cast<unsigned>(channels), kHalfFilterLength) != 0)
            return fail_with("the filter library refused the rates");
        return VariableResampler(std::move(vr), in_rate, out_rate, channels, max_pull_frames);
    } catch (const std::bad_alloc&) {
        return fail_with("out of memory");
    }
}

VariableResampler::VariableResampler(std::unique_ptr<VResampler> vr, unsigned in_rate,
                                     unsigned out_rate, std::size_t channels,
                                     std::size_t max_pull_frames)
    : vr_(std::move(vr)),
      stage_(new float[max_pull_frames * channels]),
      stage_frames_(max_pull_frames),
      channels_(channels),
      in_rate_(in_rate),
      out_rate_(out_rate) {
    prime();
}

void VariableResampler::prime() {
    // Zeros ahead of the first input put its first frame at the centre of the
    // filter, so that no input frame is skipped: everything put in is heard,
    // filter_frames() later. (No input pointer means zeros; no output pointer
    // means discard; the filter takes them all before it could make a frame.)
    vr_->inp_count = static_cast<unsigned>(vr_->inpsize() / 2 - 1);
    vr_->inp_data = nullptr;
    vr_->out_count = 1;
    vr_->out_data = nullptr;
    vr_->process();
}

VariableResampler::VariableResampler(VariableResampler&&) noexcept = default;
VariableResampler& VariableResampler::operator=(VariableResampler&&) noexcept = default;
VariableResampler::~VariableResampler() = default;

void VariableResampler::set_ratio(double ratio) {
    ratio_ = std::clamp(ratio, 1.0 - kMaxRatioDeviation, 1.0 + kMaxRatioDeviation);
    // The library's relative ratio is output per input.
    vr_->set_rratio(1.0 / ratio_);
}

VariableResampler::Frames VariableResampler::process(std::span<const float> in,
                                                     std::span<float> out) {
    const std::size_t in_frames = in.size() / channels_;
    const std::size_t out_frames = out.size() / channels_;
    if (out_frames == 0)
        return {0, 0};
    vr_->inp_count = static_cast<unsigned>(in_frames);
    // The library reads the input only; its field is not const.
    vr_->inp_data = in_frames == 0 ? nullptr : const_cast<float*>(in.data());
    vr_->out_count = static_cast<unsigned>(out_frames);
    vr_->out_data = out.data();
    vr_->process();
    return {in_frames - vr_->inp_count, out_frames - vr_->out_count};
}

std::size_t VariableResampler::input_frames_for(std::size_t out_frames) const {
    const double in_per_out = static_cast<double>(in_rate_) / out_rate_ * ratio_;
    return static_cast<std::size_t>(std::ceil(static_cast<double>(out_frames) * in_per_out));
}

double VariableResampler::held_frames() const {
    return static_cast<double>(stage_len_ - stage_pos_) + vr_->inpdist();
}

void VariableResampler::reset() {
    stage_pos_ = 0;
    stage_len_ = 0;
    vr_->reset();
    vr_->set_rratio(1.0 / ratio_);
    prime();
}

std::size_t VariableResampler::filter_frames() const {
    return static_cast<std::size_t>(vr_->inpsize()) / 2;
}

}  // namespace tolvane::audio
