#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace tolvane::audio::alsa {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// Opens the PCM `name` for playback without blocking on a busy device.
// Error: "cannot open ALSA device '<name>' for playback" over the cause.
Result<PcmHandle> open_playback(const std::string& name);

Result<HwParams> make_hw_params();
Result<SwParams> make_sw_params();

}  // namespace tolvane::audio::alsa
